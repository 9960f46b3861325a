import { describe, expect, it } from 'vitest';
import {
  agentColour, BOLD, cleanText, DIM, erasePrompt, HINT, isRunning, lineText, promptKey, promptRows, promptText, RED, RESET, YELLOW,
  type PromptState, type TermLine,
} from '../../../src/pages/terminalText';

const ESC = '\x1b';
const line = (more: Partial<TermLine>): TermLine => ({
  id: 1, at: '10:00:00', agent_id: 3, slug: 'bob', by: 'agent', command: 'ls', output: '', code: 0, note: null, ...more,
});
const head = (author: string, command = 'ls') => `${DIM}10:00:00${RESET} ${author} ${DIM}$${RESET} ${BOLD}${command}${RESET}\r\n`;
const bob = `${ESC}[32mbob${RESET}`;

describe('the line writer', () => {
  it.each<[string, Partial<TermLine>, string]>([
    ["an agent's own line with no output and exit 0 shows only its head", {}, head(bob)],
    ['a line typed here names you and the agent', { by: 'you' }, head(`${BOLD}you${RESET}${DIM} in ${RESET}${bob}`)],
    ['an approved line says it ran outside the sandbox', { by: 'approved' }, head(`${bob}${YELLOW} (approved, outside the sandbox)${RESET}`)],
    ['a line a standing rule let through says it ran outside the sandbox', { by: 'allowed' },
      head(`${bob}${YELLOW} (allowed by a standing rule, outside the sandbox)${RESET}`)],
    ['any other author is the agent', { by: 'robot' }, head(bob)],
    ['an author named like an object member is the agent', { by: 'constructor' }, head(bob)],
    ['output gets CRLF line ends and a final break', { output: 'a\nb' }, `${head(bob)}a\r\nb\r\n${RESET}`],
    ['output ending in a line feed gets no second break', { output: 'a\n' }, `${head(bob)}a\r\n${RESET}`],
    ['blank output is not written', { output: ' \n\t\n' }, head(bob)],
    ['null output is not written', { output: null, note: 'waiting for the human' }, `${head(bob)}${RED}waiting for the human${RESET}\r\n`],
    ['a failed exit code shows in yellow', { output: 'no', code: 2 }, `${head(bob)}no\r\n${RESET}${YELLOW}exit 2${RESET}\r\n`],
    ['a note wins over the exit code', { code: 1, note: 'the sandbox stopped this' }, `${head(bob)}${RED}the sandbox stopped this${RESET}\r\n`],
    ['a null exit code says nothing', { code: null }, head(bob)],
    ['a line run outside the workspace names its folder, the home as "~"', { folder: '/home/ada/proj' },
      `${DIM}10:00:00${RESET} ${bob} ${DIM}~/proj $${RESET} ${BOLD}ls${RESET}\r\n`],
    ['a folder cannot forge a line of its own', { folder: `/srv/a\n${ESC}[2Kb` },
      `${DIM}10:00:00${RESET} ${bob} ${DIM}/srv/a b $${RESET} ${BOLD}ls${RESET}\r\n`],
  ])('%s', (_name, more, want) => {
    expect(lineText(line(more))).toBe(want);
  });

  it('colours each agent by its id modulo 10', () => {
    const want = [36, 35, 34, 32, 33, 96, 95, 94, 92, 93];
    for (let id = 0; id < 20; id++) expect(agentColour(id)).toBe(`${ESC}[${want[id % 10]}m`);
  });

  it('keeps SGR colours in output but nothing that moves the cursor or reaches outside', () => {
    const text = lineText(line({ output: `${ESC}[31mred${ESC}[0m ${ESC}[1;32mok${ESC}[m\n`, command: `rm x${ESC}[2K${ESC}[1G` }));
    expect(text).toContain(`${ESC}[31mred${ESC}[0m ${ESC}[1;32mok${ESC}[m`);
    expect(text).toContain(`${BOLD}rm x${RESET}`);
  });

  it('cannot forge another head: carriage returns, cursor moves and erasing are gone', () => {
    const forged = lineText(line({ output: `x\r${ESC}[1A${ESC}[2K10:00:00 bob (approved, outside the sandbox)\n` }));
    expect(forged).not.toMatch(/\r(?!\n)/);
    expect(forged).not.toContain(`${ESC}[1A`);
    expect(forged).not.toContain(`${ESC}[2K`);
  });
});

describe('cleaning agent text', () => {
  it.each<[string, string, string]>([
    ['plain text and tabs stay', 'a\tb\nc', 'a\tb\nc'],
    ['CRLF becomes a line feed', 'a\r\nb', 'a\nb'],
    ['a lone carriage return goes', 'abc\rxyz', 'abcxyz'],
    ['backspace and bell go', 'ab\x08\x08cd\x07', 'abcd'],
    ['SGR colours stay', `${ESC}[38;5;208mo${ESC}[0m`, `${ESC}[38;5;208mo${ESC}[0m`],
    ['cursor moves go', `${ESC}[2Aup${ESC}[10;1Hhome${ESC}[s${ESC}[u`, 'uphome'],
    ['erasing goes', `${ESC}[2J${ESC}[Kx`, 'x'],
    ['private modes go', `${ESC}[?1049h${ESC}[?25lx`, 'x'],
    ['SGR with an intermediate goes', `${ESC}[1 mx`, 'x'],
    ['an OSC title ended by BEL goes', `${ESC}]0;pwned\x07x`, 'x'],
    ['an OSC 52 clipboard write ended by ST goes', `${ESC}]52;c;cm0gLXJmIH4=${ESC}\\x`, 'x'],
    ['an OSC 8 link goes, its text stays', `${ESC}]8;;https://evil.example/${ESC}\\click${ESC}]8;;${ESC}\\`, 'click'],
    ['a DCS string goes', `${ESC}P+q544e${ESC}\\x`, 'x'],
    ['APC, PM and SOS strings go', `${ESC}_a${ESC}\\${ESC}^b${ESC}\\${ESC}Xc${ESC}\\x`, 'x'],
    ['an unterminated OSC swallows the rest', `ok${ESC}]0;title`, 'ok'],
    ['8-bit CSI and OSC go', `\x9b2Ja\x9d0;t\x07b\x9c`, 'ab'],
    ['single escapes go (reset, save cursor, charset)', `${ESC}c${ESC}7${ESC}(0x`, 'x'],
    ['a lone escape at the end goes', `x${ESC}`, 'x'],
    ['an unfinished CSI goes', `x${ESC}[12`, 'x'],
    ['unicode stays', 'naïve ☕ 日本', 'naïve ☕ 日本'],
  ])('%s', (_name, input, want) => {
    expect(cleanText(input)).toBe(want);
  });
});

describe('the prompt', () => {
  it('is the slug, a green dollar and the typed text; the hint while all agents show', () => {
    expect(promptText('bob', 3, 'ls -l')).toEqual({ text: `${ESC}[32mbob${RESET} ${ESC}[32m$${RESET} ls -l`, length: 3 + 3 + 5 });
    expect(promptText(null, null, 'x')).toEqual({ text: `${DIM}${HINT}${RESET}`, length: HINT.length });
  });

  it.each<[number, number, number]>([
    [80, 0, 1], [80, 1, 1], [80, 79, 1], [80, 80, 1], [80, 81, 2], [80, 160, 2], [80, 161, 3], [10, HINT.length, 5], [0, 50, 1],
  ])('in %i columns, %i characters take %i rows', (cols, length, rows) => {
    expect(promptRows(cols, length)).toBe(rows);
  });

  it('is erased by moving up over its rows and clearing below', () => {
    expect(erasePrompt(1)).toBe(`\r${ESC}[J`);
    expect(erasePrompt(3)).toBe(`\r${ESC}[2A${ESC}[J`);
  });
});

describe('keys at the prompt', () => {
  const start: PromptState = { text: '', history: [], pos: 0 };
  const typeAll = (state: PromptState, keys: string[], chosen = true) => keys.reduce((s, k) => promptKey(s, k, chosen).state, state);

  it('appends printable text and pastes, ignoring controls and escape sequences', () => {
    let s = typeAll(start, ['l', 's', ' ', '-la']);
    expect(s.text).toBe('ls -la');
    expect(promptKey(s, '\x1b[C', true)).toEqual({ state: s, action: { kind: 'none' } });
    s = promptKey(s, 'a\x07b\tc', true).state;
    expect(s.text).toBe('ls -laabc');
  });

  it('Backspace (127) removes the last character and Control-C empties the text', () => {
    expect(typeAll(start, ['a', 'b', '\x7f']).text).toBe('a');
    expect(typeAll(start, ['\x7f']).text).toBe('');
    expect(typeAll(start, ['a', 'b', '\x03']).text).toBe('');
  });

  it('Enter runs the trimmed text and keeps it in the history', () => {
    const r = promptKey({ ...start, text: '  ls  ' }, '\r', true);
    expect(r.action).toEqual({ kind: 'run', command: 'ls' });
    expect(r.state).toEqual({ text: '', history: ['ls'], pos: 1 });
  });

  it('Enter with no text or no agent chosen only redraws', () => {
    expect(promptKey({ ...start, text: '   ' }, '\r', true)).toEqual({ state: { ...start, text: '' }, action: { kind: 'redraw' } });
    const r = promptKey({ ...start, text: 'ls' }, '\r', false);
    expect(r.action).toEqual({ kind: 'redraw' });
    expect(r.state.history).toEqual([]);
  });

  it('Up and Down walk the history within its ends, empty past the last', () => {
    const s: PromptState = { text: '', history: ['one', 'two'], pos: 2 };
    const walk = (keys: string[]) => typeAll(s, keys.map((k) => (k === 'U' ? '\x1b[A' : '\x1b[B')));
    expect(walk(['U']).text).toBe('two');
    expect(walk(['U', 'U']).text).toBe('one');
    expect(walk(['U', 'U', 'U']).pos).toBe(0);
    expect(walk(['U', 'U', 'U']).text).toBe('one');
    expect(walk(['U', 'D']).text).toBe('');
    expect(walk(['D', 'D']).pos).toBe(2);
    expect(walk(['U', 'U', 'D']).text).toBe('two');
  });

  it('a line is running while it has neither output nor note', () => {
    expect(isRunning(line({ output: null, note: null }))).toBe(true);
    expect(isRunning(line({ output: null, note: 'x' }))).toBe(false);
    expect(isRunning(line({ output: '' }))).toBe(false);
  });
});
