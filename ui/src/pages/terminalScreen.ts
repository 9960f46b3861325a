// What the terminal page keeps beside its emulator: the lines seen by id, the filter, the prompt
// where typing is allowed, and every write, each of which first erases the prompt and then draws it
// again.

import {
  cleanText, DIM, EMPTY, erasePrompt, isRunning, lineText, promptRows, promptText, RED, RESET, type PromptState, type TermLine,
} from './terminalText';

const CRLF = '\r\n';

// A full reset (RIS) written in line with the text. The emulator parses its writes later, in order;
// its own reset() takes effect at once, so text written before it would land after it on the
// cleared screen.
export const FULL_RESET = '\x1bc';

// The part of the emulator the page writes to.
export interface Emulator {
  readonly cols: number;
  write(text: string): void;
  focus(): void;
}

export function readLine(value: unknown): TermLine | null {
  if (!value || typeof value !== 'object') return null;
  const l = value as TermLine;
  return typeof l.id === 'number' && typeof l.agent_id === 'number' && typeof l.command === 'string' ? l : null;
}

export class Screen {
  lines = new Map<number, TermLine>();
  loaded = false;
  filter: number | null = null;
  slug: string | null = null;
  prompt: PromptState = { text: '', history: [], pos: 0 };
  busy = false;
  private drawn: number | null = null;

  constructor(readonly term: Emulator, readonly canType: boolean) {}

  passes(line: TermLine): boolean {
    return this.filter == null || line.agent_id === this.filter;
  }

  private erase(): void {
    if (this.drawn == null) return;
    this.term.write(erasePrompt(promptRows(this.term.cols, this.drawn)));
    this.drawn = null;
  }

  drawPrompt(): void {
    if (!this.canType || this.busy || this.drawn != null) return;
    const p = promptText(this.filter == null ? null : this.slug, this.filter, this.prompt.text);
    this.term.write(p.text);
    this.drawn = p.length;
  }

  redrawPrompt(): void {
    this.erase();
    this.drawPrompt();
  }

  write(text: string): void {
    this.erase();
    this.term.write(text);
    this.drawPrompt();
  }

  running(): TermLine[] {
    return [...this.lines.values()].filter(isRunning).sort((a, b) => a.id - b.id);
  }

  finishedText(): string {
    return [...this.lines.values()]
      .filter((l) => !isRunning(l) && this.passes(l))
      .sort((a, b) => a.id - b.id)
      .map(lineText)
      .join('');
  }

  // The answer of the terminal's log. A copy that came through the feed meanwhile is newer.
  load(answer: unknown): void {
    for (const value of Array.isArray(answer) ? answer : []) {
      const l = readLine(value);
      if (l && !this.lines.has(l.id)) this.lines.set(l.id, l);
    }
    this.loaded = true;
    if (this.lines.size === 0) this.write(`${DIM}${EMPTY}${RESET}${CRLF}`);
    else this.write(this.finishedText());
  }

  loadFailed(message: string): void {
    this.loaded = true;
    this.write(`${RED}${cleanText(message)}${RESET}${CRLF}`);
  }

  // One line of the feed: stored by id over an earlier copy, written when finished and let through.
  receive(value: unknown): boolean {
    const l = readLine(value);
    if (!l) return false;
    this.lines.set(l.id, l);
    if (this.loaded && !isRunning(l) && this.passes(l)) this.write(lineText(l));
    return true;
  }

  // A new filter empties the typed text and writes every stored finished line again.
  setFilter(filter: number | null, slug: string | null): void {
    this.filter = filter;
    this.slug = slug;
    this.prompt = { ...this.prompt, text: '' };
    if (this.loaded) this.rewrite();
    if (this.canType) this.term.focus();
  }

  rewrite(): void {
    this.term.write(FULL_RESET);
    this.drawn = null;
    this.write(this.finishedText());
  }
}
