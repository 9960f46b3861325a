import { Terminal } from '@xterm/xterm';
import { describe, expect, it } from 'vitest';
import { FULL_RESET, readLine, Screen, type Emulator } from '../../../src/pages/terminalScreen';
import { DIM, EMPTY, erasePrompt, HINT, lineText, promptText, RED, RESET, type TermLine } from '../../../src/pages/terminalText';

class Recorder implements Emulator {
  cols = 80;
  out: string[] = [];
  resets = 0;
  focused = 0;
  // A full reset clears what was written before it; the screen resets only through its writes.
  write(text: string) {
    if (text === FULL_RESET) {
      this.resets++;
      this.out = [];
    } else {
      this.out.push(text);
    }
  }
  focus() {
    this.focused++;
  }
  get text() {
    return this.out.join('');
  }
}

const line = (id: number, agent_id: number, more: Partial<TermLine> = {}): TermLine => ({
  id, at: '09:00:00', agent_id, slug: `a${agent_id}`, by: 'agent', command: `cmd${id}`, output: `out${id}`, code: 0, note: null, ...more,
});
const hint = `${DIM}${HINT}${RESET}`;

describe('the terminal screen', () => {
  it('writes the log finished lines in id order and lists the running one', () => {
    const rec = new Recorder();
    const sc = new Screen(rec, false);
    sc.load([line(3, 1), line(1, 2), line(2, 1, { output: null })]);
    expect(rec.text).toBe(lineText(line(1, 2)) + lineText(line(3, 1)));
    expect(sc.running().map((l) => l.id)).toEqual([2]);
    sc.receive(line(2, 1));
    expect(sc.running()).toEqual([]);
    expect(rec.text.endsWith(lineText(line(2, 1)))).toBe(true);
  });

  it('an empty log says so dimmed; a failed log is written in red without its control sequences', () => {
    const rec = new Recorder();
    new Screen(rec, false).load([]);
    expect(rec.text).toBe(`${DIM}${EMPTY}${RESET}\r\n`);
    const bad = new Recorder();
    new Screen(bad, false).loadFailed('terminal_log is not available yet\x1b]0;x\x07');
    expect(bad.text).toBe(`${RED}terminal_log is not available yet${RESET}\r\n`);
  });

  it('feed lines before the log are kept and written once, the feed copy winning', () => {
    const rec = new Recorder();
    const sc = new Screen(rec, false);
    sc.receive(line(5, 1, { output: 'newer' }));
    expect(rec.text).toBe('');
    sc.load([line(5, 1, { output: null }), line(4, 1)]);
    expect(rec.text).toBe(lineText(line(4, 1)) + lineText(line(5, 1, { output: 'newer' })));
  });

  it("another agent's finished line is stored, not written, and written when the filter returns to all", () => {
    const rec = new Recorder();
    const sc = new Screen(rec, true);
    sc.load([line(1, 1), line(2, 2)]);
    sc.setFilter(1, 'a1');
    expect(rec.resets).toBe(1);
    expect(rec.focused).toBe(1);
    expect(rec.text).toBe(lineText(line(1, 1)) + promptText('a1', 1, '').text);
    sc.receive(line(3, 2));
    expect(rec.text).not.toContain('cmd3');
    sc.setFilter(null, null);
    expect(rec.text).toBe(lineText(line(1, 1)) + lineText(line(2, 2)) + lineText(line(3, 2)) + hint);
  });

  it('erases the prompt over its rows before each write and draws it again after', () => {
    const rec = new Recorder();
    rec.cols = 10;
    const sc = new Screen(rec, true);
    sc.load([]);
    sc.setFilter(7, 'bob');
    sc.prompt = { ...sc.prompt, text: 'x'.repeat(15) };
    sc.redrawPrompt();
    rec.out = [];
    sc.receive(line(9, 7));
    // "bob $ " plus 15 characters is 21 columns: three rows of ten.
    expect(rec.out).toEqual([erasePrompt(3), lineText(line(9, 7)), promptText('bob', 7, 'x'.repeat(15)).text]);
  });

  it('changing the filter empties the typed text; a watching screen never draws a prompt', () => {
    const rec = new Recorder();
    const sc = new Screen(rec, true);
    sc.load([]);
    sc.setFilter(1, 'a1');
    sc.prompt = { text: 'half typed', history: ['ls'], pos: 1 };
    sc.setFilter(2, 'a2');
    expect(sc.prompt).toEqual({ text: '', history: ['ls'], pos: 1 });
    const watch = new Recorder();
    const phone = new Screen(watch, false);
    phone.load([line(1, 1)]);
    phone.setFilter(1, 'a1');
    expect(watch.text).toBe(lineText(line(1, 1)));
    expect(watch.focused).toBe(0);
  });

  it('no prompt is drawn while a typed command runs', () => {
    const rec = new Recorder();
    const sc = new Screen(rec, true);
    sc.load([]);
    sc.setFilter(1, 'a1');
    sc.busy = true;
    sc.write('running…\r\n');
    rec.out = [];
    sc.receive(line(4, 1));
    expect(rec.out).toEqual([lineText(line(4, 1))]);
    sc.busy = false;
    sc.drawPrompt();
    expect(rec.out[rec.out.length - 1]).toBe(promptText('a1', 1, '').text);
  });

  // The real emulator parses its writes later and in order, so a reset must travel with them.
  it.each([
    ['an agent chosen after the log', (sc: Screen) => { sc.load([]); sc.setFilter(1, 'mayor'); }, ['mayor $']],
    ['an agent chosen before the log', (sc: Screen) => { sc.setFilter(1, 'mayor'); sc.load([]); }, [EMPTY, 'mayor $']],
    ['back to all agents and to one again', (sc: Screen) => {
      sc.load([line(1, 1)]);
      sc.setFilter(1, 'mayor');
      sc.setFilter(null, null);
      sc.setFilter(1, 'mayor');
    }, ['09:00:00 a1 $ cmd1', 'out1', 'mayor $']],
  ])('in a real emulator the hint never stays beside the prompt: %s', async (_name, steps, shown) => {
    const term = new Terminal({ cols: 80, rows: 6 });
    steps(new Screen(term, true));
    await new Promise<void>((done) => term.write('', done));
    const rows = Array.from({ length: term.rows }, (_, i) => (term.buffer.active.getLine(i)?.translateToString(true) ?? '').trimEnd());
    expect(rows.join('\n')).not.toContain(HINT);
    expect(rows.filter((r) => r !== '')).toEqual(shown);
    term.dispose();
  });

  it.each([[null], ['text'], [{ id: '1', agent_id: 1, command: 'x' }], [{ id: 1, agent_id: 1 }]])('ignores a malformed line %j', (value) => {
    expect(readLine(value)).toBeNull();
  });
});
