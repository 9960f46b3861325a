import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({
  request: vi.fn(),
  onMac: true,
  env: { inShell: false, inPhoneApp: false, inDesktopWindow: false },
}));

vi.mock('../../../src/client/client', async () => (await import('../support/dom')).clientModule(client));

import { ChatEntry } from '../../../src/chat/ChatEntry';
import { clippedOf } from '../../../src/chat/longMessage';
import { answerByOp, button, buttons, click, freshRootEachTest, host, root, settle } from '../support/dom';

freshRootEachTest();

const MB17 = 17 * 1024 * 1024;
const bytes = (text: string) => new TextEncoder().encode(text);
const base64 = (text: string) => btoa(String.fromCharCode(...bytes(text)));

// The rest of a message after its head "Dear é" (7 bytes): "tail ", then a letter split across two
// pieces, then "end"; the whole is 7 + 5 + 2 + 3 = 17 bytes.
const head = 'Dear \u00e9';
const rest = bytes('tail \u00e9end');
const pieces: Record<number, { data: string; next: number | null }> = {
  7: { data: btoa(String.fromCharCode(...rest.slice(0, 6))), next: 13 },
  13: { data: btoa(String.fromCharCode(...rest.slice(6))), next: null },
};
const sent: any[] = [];
const item = (kind: string, extra: Record<string, unknown> = {}) =>
  ({ id: '42:0', kind, at: '2026-06-01T12:00:00Z', text: head, peer: 'ada', size: 17, ...extra }) as any;

beforeEach(() => {
  sent.length = 0;
  client.env.inDesktopWindow = false;
  answerByOp(client.request, sent, () => ({
    message_part: (req) =>
      req.offset === 0
        ? { data: base64(head), next: 7, size: 17, name: 'message-42.txt' }
        : { ...pieces[req.offset], size: 17, name: 'message-42.txt' },
  }));
});

const show = async (i: any) => {
  await act(async () => root.render(<ChatEntry item={i} slug="bob" onEdit={() => {}} />));
  await settle();
};
const note = () => host.querySelector('.entry-clipped')?.firstChild?.textContent ?? null;
const text = () => host.querySelector('.entry-long')?.textContent ?? null;

describe('a message the chat shows clipped', () => {
  it('shows its head, its whole size and the ways to more of it, whoever wrote it', async () => {
    for (const kind of ['human', 'text', 'from', 'to', 'result', 'system']) {
      await show(item(kind, { size: MB17 }));
      expect(note(), kind).toBe('This message is 17.0 MB; the first 7 B are shown.');
      expect(text(), kind).toBe(`${head}…`);
      expect(buttons().map((b) => b.textContent), kind).toEqual(['show more', 'save the whole message']);
    }
  });

  it('is shown whole, as before, without a size or with one no larger than its text', async () => {
    const cases = [item('human', { size: undefined }), item('human', { size: 7 }), item('text', { size: null })];
    for (const c of cases) {
      expect(clippedOf(c)).toBeNull();
      await show(c);
      expect(note()).toBeNull();
      expect(host.querySelector('.entry-text')?.textContent).toBe(head);
    }
    // The human's own whole message can be edited; a clipped one, of which the page has a head only, not.
    await show(item('human', { size: undefined }));
    expect(buttons().map((b) => b.textContent)).toEqual(['edit']);
    await show(item('human'));
    expect(buttons().map((b) => b.textContent)).not.toContain('edit');
  });

  it('shows more piece by piece, a letter split between pieces kept whole, until all of it is shown', async () => {
    await show(item('human'));
    await click(button('show more'));
    expect(sent[sent.length - 1]).toEqual({ op: 'message_part', message_id: 42, offset: 7 });
    expect(text()).toBe(`${head}tail …`); // the split letter waits for its second half
    expect(note()).toBe('This message is 17 B; the first 13 B are shown.');
    await click(button('show more'));
    expect(sent[sent.length - 1]).toEqual({ op: 'message_part', message_id: 42, offset: 13 });
    expect(text()).toBe(`${head}tail \u00e9end`);
    expect(note()).toBe('This message is 17 B; all of it is shown.');
    expect(buttons().map((b) => b.textContent)).toEqual(['save the whole message']);
  });

  it('saves the whole message from its pieces; the desktop window, which has no downloads, offers none', async () => {
    const saved: Blob[] = [];
    const made = vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
      saved.push(b as Blob);
      return 'blob:whole';
    });
    const names: string[] = [];
    const anchor = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
    });
    await show(item('text'));
    await click(button('save the whole message'));
    expect(sent.map((r) => r.offset)).toEqual([0, 7, 13]);
    expect(saved).toHaveLength(1);
    expect(new TextDecoder().decode(await saved[0].arrayBuffer())).toBe(`${head}tail \u00e9end`);
    expect(anchor).toHaveBeenCalledTimes(1);
    expect(names).toEqual(['message-42.txt']);
    made.mockRestore();
    anchor.mockRestore();

    client.env.inDesktopWindow = true;
    await show(item('text'));
    expect(buttons().map((b) => b.textContent)).toEqual(['show more']);
  });

  it('says why when a piece cannot be had', async () => {
    answerByOp(client.request, sent, () => ({}));
    await show(item('human'));
    await click(button('show more'));
    expect(host.querySelector('.entry-clipped .error')?.textContent).toContain('message_part is not available yet');
    expect(text()).toBe(`${head}…`);
  });
});
