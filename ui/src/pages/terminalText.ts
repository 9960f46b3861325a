// What the terminal page writes into its emulator: finished lines, the prompt, and the keys typed at
// it. Agents write the commands, output and notes shown here, so their text is cleaned of every
// control sequence except SGR colours before the page adds its own.

import { tildeHome } from '../settings/settings';

export interface TermLine {
  id: number;
  at: string;
  agent_id: number;
  slug: string;
  by: string;
  command: string;
  output: string | null;
  code: number | null;
  note: string | null;
  // Where it ran, when not in the agent's workspace.
  folder?: string | null;
}

const ESC = '\x1b';
export const RESET = `${ESC}[0m`;
export const DIM = `${ESC}[2m`;
export const BOLD = `${ESC}[1m`;
export const RED = `${ESC}[31m`;
export const GREEN = `${ESC}[32m`;
export const YELLOW = `${ESC}[33m`;
const CRLF = '\r\n';

const AGENT_COLOURS = [36, 35, 34, 32, 33, 96, 95, 94, 92, 93];

export const HINT = 'pick an agent above to run commands in its sandbox';
export const EMPTY = "No commands yet. Agents' shell commands appear here as they finish.";

export function agentColour(agentId: number): string {
  const n = ((Math.trunc(agentId) % 10) + 10) % 10;
  return `${ESC}[${AGENT_COLOURS[n]}m`;
}

export function isRunning(line: TermLine): boolean {
  return line.output == null && line.note == null;
}

// Ends of the strings that OSC, DCS, SOS, PM and APC carry: BEL or ST (ESC \ or the 8-bit 0x9c).
function skipString(text: string, i: number): number {
  while (i < text.length) {
    const c = text[i];
    if (c === '\x07' || c === '\x9c') return i + 1;
    if (c === ESC && text[i + 1] === '\\') return i + 2;
    i++;
  }
  return i;
}

// Reads a CSI sequence whose parameters start at `i`: answers where it ends and whether it is SGR.
function readCsi(text: string, i: number): { end: number; params: string; final: string } {
  let j = i;
  while (j < text.length && text.charCodeAt(j) >= 0x30 && text.charCodeAt(j) <= 0x3f) j++;
  const params = text.slice(i, j);
  const k = j;
  while (j < text.length && text.charCodeAt(j) >= 0x20 && text.charCodeAt(j) <= 0x2f) j++;
  const f = text.charCodeAt(j);
  if (j < text.length && f >= 0x40 && f <= 0x7e) return { end: j + 1, params: j > k ? '?' : params, final: text[j] };
  // Unfinished: everything up to here is dropped.
  return { end: j, params: '?', final: '' };
}

// Keeps line feeds, tabs, printable text and SGR colour sequences (ESC [ digits ; : m); drops cursor
// moves, erasing, OSC titles, clipboard and links, DCS and the other strings, 8-bit controls,
// carriage returns and backspaces, so no text can rewrite what is already on the screen.
export function cleanText(text: string): string {
  let out = '';
  const s = text.replace(/\r\n/g, '\n');
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    const code = s.charCodeAt(i);
    if (c === ESC || code === 0x9b || code === 0x9d || code === 0x90 || code === 0x98 || code === 0x9e || code === 0x9f) {
      const intro = c === ESC ? s[i + 1] : String.fromCharCode(code - 0x40);
      const next = c === ESC ? i + 2 : i + 1;
      if (c === ESC && intro === undefined) break;
      if (intro === '[') {
        const csi = readCsi(s, next);
        if (c === ESC && csi.final === 'm' && /^[0-9;:]*$/.test(csi.params)) out += s.slice(i, csi.end);
        i = csi.end;
      } else if (intro === ']' || intro === 'P' || intro === 'X' || intro === '^' || intro === '_') {
        i = skipString(s, next);
      } else {
        // Other escapes: intermediates, then one final character.
        let j = next - 1;
        while (j < s.length && s.charCodeAt(j) >= 0x20 && s.charCodeAt(j) <= 0x2f) j++;
        i = Math.min(s.length, j + 1);
      }
      continue;
    }
    if (c === '\n' || c === '\t' || (code >= 0x20 && code !== 0x7f && !(code >= 0x80 && code < 0xa0))) out += c;
    i++;
  }
  return out;
}

// The runs that went outside the sandbox say so after the agent's name: those the human approved
// and those a standing rule let through.
const OUTSIDE_LABELS: Record<string, string> = {
  approved: ' (approved, outside the sandbox)',
  allowed: ' (allowed by a standing rule, outside the sandbox)',
};

// One finished line as the emulator gets it: the head, the output when not blank, then the note in
// red or a failed exit code in yellow. Every part ends with a carriage return and line feed.
export function lineText(line: TermLine): string {
  const colour = agentColour(line.agent_id);
  const slug = cleanText(line.slug).replace(/\n/g, ' ');
  const label = Object.prototype.hasOwnProperty.call(OUTSIDE_LABELS, line.by) ? OUTSIDE_LABELS[line.by] : undefined;
  const author = line.by === 'you'
    ? `${BOLD}you${RESET}${DIM} in ${RESET}${colour}${slug}${RESET}`
    : `${colour}${slug}${RESET}${label ? `${YELLOW}${label}${RESET}` : ''}`;
  const command = cleanText(line.command).replace(/\n/g, CRLF);
  // The folder it ran in, as a shell's prompt shows it, where it was not the agent's workspace.
  const folder = line.folder ? `${tildeHome(cleanText(line.folder).replace(/\n/g, ' '))} ` : '';
  let text = `${DIM}${cleanText(line.at)}${RESET} ${author} ${DIM}${folder}$${RESET} ${BOLD}${command}${RESET}${CRLF}`;
  const output = line.output == null ? '' : cleanText(line.output);
  if (output.trim() !== '') {
    const shown = output.replace(/\n/g, CRLF);
    text += `${shown}${shown.endsWith(CRLF) ? '' : CRLF}${RESET}`;
  }
  if (line.note != null && line.note !== '') {
    text += `${RED}${cleanText(line.note).replace(/\n/g, CRLF)}${RESET}${CRLF}`;
  } else if (line.code != null && line.code !== 0) {
    text += `${YELLOW}exit ${line.code}${RESET}${CRLF}`;
  }
  return text;
}

// The prompt's text and its length in columns: the chosen agent's slug, a green "$" and the typed
// text, or the dimmed hint while every agent is shown.
export function promptText(slug: string | null, agentId: number | null, typed: string): { text: string; length: number } {
  if (slug == null || agentId == null) return { text: `${DIM}${HINT}${RESET}`, length: HINT.length };
  return { text: `${agentColour(agentId)}${slug}${RESET} ${GREEN}$${RESET} ${typed}`, length: slug.length + 3 + typed.length };
}

// Rows the prompt takes in an emulator `cols` columns wide.
export function promptRows(cols: number, length: number): number {
  if (cols <= 0) return 1;
  return Math.max(1, Math.ceil(length / cols));
}

// Moves back to the start of a prompt of `rows` rows and clears the screen below it.
export function erasePrompt(rows: number): string {
  return `\r${rows > 1 ? `${ESC}[${rows - 1}A` : ''}${ESC}[J`;
}

export interface PromptState {
  text: string;
  history: string[];
  pos: number;
}

export type KeyAction = { kind: 'none' } | { kind: 'redraw' } | { kind: 'run'; command: string };

// What one piece of typed input does to the prompt. Enter with a command adds it to the history
// and asks for it to run; without text or without an agent it only redraws.
export function promptKey(state: PromptState, data: string, agentChosen: boolean): { state: PromptState; action: KeyAction } {
  if (data === '\r') {
    const command = state.text.trim();
    if (!command || !agentChosen) return { state: { ...state, text: '' }, action: { kind: 'redraw' } };
    const history = [...state.history, command];
    return { state: { text: '', history, pos: history.length }, action: { kind: 'run', command } };
  }
  if (data === '\x7f') return { state: { ...state, text: state.text.slice(0, -1) }, action: { kind: 'redraw' } };
  if (data === '\x03') return { state: { ...state, text: '' }, action: { kind: 'redraw' } };
  if (data === `${ESC}[A` || data === `${ESC}OA`) {
    const pos = Math.max(0, state.pos - 1);
    return { state: { ...state, pos, text: state.history[pos] ?? '' }, action: { kind: 'redraw' } };
  }
  if (data === `${ESC}[B` || data === `${ESC}OB`) {
    const pos = Math.min(state.history.length, state.pos + 1);
    return { state: { ...state, pos, text: state.history[pos] ?? '' }, action: { kind: 'redraw' } };
  }
  if (data.startsWith(ESC)) return { state, action: { kind: 'none' } };
  let add = '';
  for (const ch of data) {
    const code = ch.codePointAt(0) ?? 0;
    if (code >= 0x20 && code !== 0x7f && !(code >= 0x80 && code < 0xa0)) add += ch;
  }
  if (!add) return { state, action: { kind: 'none' } };
  return { state: { ...state, text: state.text + add }, action: { kind: 'redraw' } };
}
