import { describe, expect, it } from 'vitest';
import { isLong, messageIdOf } from '../../../src/chat/ChatEntry';
import { firstVisible } from '../../../src/chat/VirtualList';
import { openTarget, initialPage } from '../../../src/frame/AppShell';
import { notConnectedLine } from '../../../src/agents/AgentPanel';
import { readTypeRequest } from '../../../src/common/events';
import { isTradeLink } from '../../../src/frame/links';

describe('chat entries', () => {
  it('an entry id made of 42, a colon and 3 edits message 42', () => {
    expect(messageIdOf('42:3')).toBe(42);
    expect(messageIdOf('7:0:1')).toBe(7);
  });

  it.each([
    ['x'.repeat(421), true],
    ['x'.repeat(420), false],
    [`${'x'.repeat(410)}\n1\n2\n3\n4\n5`, false],
    ['1\n2\n3\n4\n5\n6\n7', true],
  ])('folding of a %#th text', (text, long) => {
    expect(isLong(text)).toBe(long);
  });
});

describe('virtual list', () => {
  const offsets = [0, 50, 100, 180, 200];
  it.each([[0, 0], [49, 0], [50, 1], [99, 1], [150, 2], [199, 3], [500, 3]])('at %d the first visible row is %d', (y, i) => {
    expect(firstVisible(offsets, y)).toBe(i);
  });
});

describe('routing', () => {
  it('opens the known panels, "chat" as the inspector, and ignores the rest', () => {
    expect(openTarget('chat')).toBe('inspector');
    expect(openTarget('growth')).toBe('growth');
    // The Builder's board is in the shop over the village.
    expect(openTarget('builder')).toBe('village');
    expect(openTarget(3)).toBeNull();
    expect(initialPage('?panel=petitions')).toBe('petitions');
    expect(initialPage('?panel=settings')).toBe('inspector');
  });

  it('trade links only from the maker\'s site under /t', () => {
    expect(isTradeLink('https://wendle.app/t/abc')).toBe(true);
    expect(isTradeLink('https://wendle.app/p#u=x')).toBe(false);
    expect(isTradeLink('https://elsewhere.example/t/abc')).toBe(false);
    expect(isTradeLink('not a link')).toBe(false);
  });
});

describe('inspector and composer helpers', () => {
  it.each([
    ['claude-code:sonnet', 'sign in to Claude in Settings'],
    ['chatgpt:default', 'sign in to ChatGPT in Settings'],
    ['gemini:default', 'sign in to Gemini in Settings'],
    ['claude-haiku-5-5', 'no key: add one in Settings, or give this agent its own under details'],
  ])('%s not connected says %s', (model, line) => {
    expect(notConnectedLine(model)).toBe(line);
  });

  it('a typing request from the program sends; one from the address only fills the field', () => {
    expect(readTypeRequest('hello')).toEqual({ text: 'hello', send: true });
    expect(readTypeRequest({ text: 'hello', send: false })).toEqual({ text: 'hello', send: false });
    expect(readTypeRequest({ text: 'hello' })).toEqual({ text: 'hello', send: false });
    expect(readTypeRequest('')).toBeNull();
    expect(readTypeRequest(5)).toBeNull();
  });
});
