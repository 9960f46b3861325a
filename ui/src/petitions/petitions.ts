// What the petitions panel shows for each petition: its label, its buttons, the texts of the step-up
// dialog. Kept apart from the views so that every rule can be checked on its own.

import { tildeHome } from '../settings/settings';

export interface Petition {
  id: number;
  kind: string;
  agent?: string | null;
  agent_id?: number | null;
  created_at: string;
  ask: string;
  detail?: Record<string, unknown> | null;
  [k: string]: unknown;
}

// Where the page runs, as far as answering goes.
export interface Place {
  onMac: boolean;
  inPhoneApp: boolean;
  // Whether this phone's device has a Face ID key.
  hasPasskey: boolean;
}

export const KIND_LABELS: Record<string, string> = {
  sandbox: 'Beyond the sandbox',
  objection: 'An objection',
  question: 'A question',
  fault: 'A fault',
  budget: 'Budget reached',
  new_agent: 'A new cottage',
  connector_write: 'A write to approve',
  web_after_read: 'Going online after a read',
  merge: 'Two houses into one',
};

export const UNKNOWN_KIND_LABEL = 'A petition';

export function kindLabel(kind: string): string {
  return Object.prototype.hasOwnProperty.call(KIND_LABELS, kind) ? KIND_LABELS[kind] : UNKNOWN_KIND_LABEL;
}

const STEP_UP_KINDS = new Set(['sandbox', 'budget', 'connector_write', 'web_after_read']);

export function needsStepUp(kind: string): boolean {
  return STEP_UP_KINDS.has(kind);
}

// Whether approving this petition here goes through the Face ID dialog first.
export function approvalNeedsStepUp(kind: string, place: Place): boolean {
  return !place.onMac && needsStepUp(kind);
}

export function headTitle(count: number): string {
  if (count === 0) return 'NOTHING NEEDS YOU';
  if (count === 1) return 'ONE THING NEEDS YOU';
  return `${count} THINGS NEED YOU`;
}

export const EMPTY_TEXT =
  'Nothing waits for you. A command that reaches past its sandbox, an objection to something you told an agent, a question and a fault all come here, oldest first.';

export const MAC_ONLY_TOASTS: Record<string, string> = {
  budget: "Raising the budget is done on your Mac, so a lost phone can't spend for you.",
  connector_write: "Writes to your services are approved on your Mac, so a lost phone can't send them.",
  web_after_read: "What goes online after reading your services is approved on your Mac, so a lost phone can't send it.",
  sandbox: "Commands outside the sandbox are approved on your Mac, so a lost phone can't run them.",
};

export type ActionKey = 'mac_only' | 'sign_in' | 'approve' | 'always' | 'deny' | 'reply';

export interface PetitionAction {
  key: ActionKey;
  label: string;
  title?: string;
  tone: 'green' | 'plain';
  // Disabled while the shared reply line is blank.
  needsText?: boolean;
}

function detailOf(p: Petition): Record<string, unknown> {
  return p.detail && typeof p.detail === 'object' ? p.detail : {};
}

function text(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null;
}

// The label of the standing rule a sandbox petition offers, if it offers one.
export function alwaysLabel(p: Petition): string | null {
  const always = detailOf(p).always;
  if (!always || typeof always !== 'object') return null;
  return text((always as Record<string, unknown>).label);
}

// What the standing rule a sandbox petition offers does not keep from its runs, as the engine words
// it (a folder whose git history holds entries its runs are not shown), shown as a card shows a text;
// none where it offers no rule or says nothing.
export function alwaysNote(p: Petition): Shown | null {
  const always = detailOf(p).always;
  if (!always || typeof always !== 'object') return null;
  const note = text((always as Record<string, unknown>).note);
  return note === null || alwaysLabel(p) === null ? null : shownText(note, MOST_REASON_SHOWN);
}

// Whether the petition can be approved at all: a command whose paths are known only when it runs is
// never run on an approval, so its card offers none and says why.
export function approvable(p: Petition): boolean {
  return !(p.kind === 'sandbox' && detailOf(p).approvable === false);
}

export const NOT_APPROVABLE_TEXT =
  "This command can't be approved: what it opens is known only when it runs, so it could not be shown to you first. Deny it, or reply to ask for the paths written out.";

export function petitionActions(p: Petition, place: Place): PetitionAction[] {
  const out: PetitionAction[] = [];
  if (!approvable(p)) {
    out.push({ key: 'deny', label: 'Deny', tone: 'plain' });
    out.push({ key: 'reply', label: 'Reply', title: 'Type in the box above first', tone: 'plain', needsText: true });
    return out;
  }
  if (place.inPhoneApp && !place.onMac && needsStepUp(p.kind) && !place.hasPasskey) {
    out.push({
      key: 'mac_only',
      label: p.kind === 'budget' ? 'Raise on your Mac' : 'Approve on your Mac',
      title: 'For safety, this one is approved on the Mac',
      tone: 'plain',
    });
  } else {
    if (p.kind === 'fault' && detailOf(p).sign_in === 'claude' && place.onMac) {
      out.push({ key: 'sign_in', label: 'Sign in to Claude', title: 'Opens Terminal to sign Claude Code in again', tone: 'plain' });
    }
    if (p.kind === 'budget') out.push({ key: 'approve', label: 'Raise', tone: 'green' });
    else if (p.kind === 'fault') out.push({ key: 'approve', label: 'Try again', title: 'Run what failed again', tone: 'green' });
    else out.push({ key: 'approve', label: 'Approve', tone: 'green' });
  }
  const always = p.kind === 'sandbox' && place.onMac ? alwaysLabel(p) : null;
  if (always) {
    out.push({
      key: 'always',
      label: always,
      title:
        "Approve this, and let agents in this wendle do the same again without asking. Settings → Computer access lists what's allowed.",
      tone: 'plain',
    });
  }
  out.push({ key: 'deny', label: p.kind === 'fault' ? 'Dismiss' : 'Deny', tone: 'plain' });
  if (p.kind !== 'budget') out.push({ key: 'reply', label: 'Reply', title: 'Type in the box above first', tone: 'plain', needsText: true });
  return out;
}

// The asker's line: the agent's slug in capitals, or the wendle itself.
export function askerName(p: Petition): string {
  return p.agent ? p.agent.toUpperCase() : 'The wendle';
}

// The characters that act on the text around them rather than show: the C0 controls and DEL, the C1
// controls, the bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and
// the line and paragraph separators.
const ACTING = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g;

// A text as a card shows it: each character that acts written out as an escape ("\x1b" below
// U+0080, else "\u202e"), so that what a file name or an agent's words hold reads as written and
// never hides, colours or turns around the rest of its line. The engine writes a petition's texts
// so already; the page does not count on it.
export function visibleText(s: string): string {
  return s.replace(ACTING, (c) => {
    const n = c.charCodeAt(0);
    return n < 0x80 ? `\\x${n.toString(16).padStart(2, '0')}` : `\\u${n.toString(16).padStart(4, '0')}`;
  });
}

// The characters of a path a card shows, at most, and of a reason.
export const MOST_PATH_SHOWN = 160;
export const MOST_REASON_SHOWN = 1000;

// A text cut to at most `most` characters (code points) by taking out its middle, where "…" stands: a
// path keeps the folder it starts in and the name it ends with.
export function middleCut(s: string, most: number): string {
  const chars = Array.from(s);
  if (chars.length <= most) return s;
  const keep = Math.max(most - 1, 0);
  const tail = Math.floor(keep / 2);
  return `${chars.slice(0, keep - tail).join('')}\u2026${tail > 0 ? chars.slice(chars.length - tail).join('') : ''}`;
}

// A text a card shows: what it shows at first, the whole of it (both with their acting characters
// escaped), and whether the first is cut.
export interface Shown {
  text: string;
  whole: string;
  cut: boolean;
}

export function shownText(s: string, most: number): Shown {
  const whole = visibleText(s);
  const text = middleCut(whole, most);
  return { text, whole, cut: text !== whole };
}

// A path a card shows: the home folder as "~", at most `MOST_PATH_SHOWN` characters at first.
export function shownPath(path: string): Shown {
  return shownText(tildeHome(path), MOST_PATH_SHOWN);
}

// The reason of a sandbox petition as its card shows it.
export function shownReason(p: Petition): Shown | null {
  const reason = sandboxReason(p);
  return reason === null ? null : shownText(reason, MOST_REASON_SHOWN);
}

export function sandboxReason(p: Petition): string | null {
  return p.kind === 'sandbox' ? text(detailOf(p).reason) : null;
}

// The command shown to the human: for the shell, exactly the text an approval runs, whatever words
// the petition's own line puts around it; else the petition's line.
export function commandText(p: Petition): string {
  const d = detailOf(p);
  const command = p.kind === 'sandbox' && d.tool === 'shell' && typeof d.command === 'string' ? d.command : null;
  return command ?? p.ask;
}

// Where a held command will run: the folder it asks for (the home folder shown as "~"), else the
// agent's workspace. Nothing for the file operations, which name their own path.
export function commandFolder(p: Petition): string | null {
  const d = detailOf(p);
  if (p.kind !== 'sandbox' || d.tool !== 'shell') return null;
  const cwd = text(d.cwd);
  return cwd ? `Runs in ${tildeHome(cwd)}` : 'Runs in its workspace';
}

// What an approval of a command the sandbox refused lets it see besides what it names: the paths
// it reached for without naming them (`shownPath`), read-only, with the words around them. Nothing
// when there are none.
export interface RefusedParts {
  lead: string;
  paths: Shown[];
  tail: string;
}

export function refusedParts(p: Petition): RefusedParts | null {
  const d = detailOf(p);
  if (p.kind !== 'sandbox' || d.tool !== 'shell' || !Array.isArray(d.refused)) return null;
  const paths = d.refused.filter((x): x is string => typeof x === 'string' && x !== '').map(shownPath);
  if (paths.length === 0) return null;
  return { lead: 'Approved, it also sees ', paths, tail: ', read-only: it changes nothing there' };
}

// What a command the sandbox stopped partway had changed by then, in the folders it was given, and
// that an approval runs it again from the start (`shownPath` each). Nothing when it changed nothing.
export function changedParts(p: Petition): RefusedParts | null {
  const d = detailOf(p);
  if (p.kind !== 'sandbox' || d.tool !== 'shell' || !Array.isArray(d.changed)) return null;
  const paths = d.changed.filter((x): x is string => typeof x === 'string' && x !== '').map(shownPath);
  if (paths.length === 0) return null;
  return {
    lead: 'Before the sandbox stopped it, it ran part of the way: ',
    paths,
    tail: ` changed while it ran. Approved, it runs again from the start.`,
  };
}

// The characters of a file's text a write card shows at first.
export const MOST_WRITE_SHOWN = 2000;

// A file's text as a card shows it, lines and tabs kept: each other character that acts written out
// (`visibleText`), cut in its middle to at most `most` characters at first.
export function shownBlock(s: string, most: number): Shown {
  const whole = s
    .split('\n')
    .map((line) => line.split('\t').map(visibleText).join('\t'))
    .join('\n');
  const text = middleCut(whole, most);
  return { text, whole, cut: text !== whole };
}

// What a file tool's petition would write, each part with its label: a write's whole text, an edit's
// text taken out and the text put in. None for any other petition.
export function writtenParts(p: Petition): { label: string; shown: Shown }[] {
  const d = detailOf(p);
  if (p.kind !== 'sandbox') return [];
  if (d.tool === 'write_file' && typeof d.content === 'string')
    return [{ label: d.content === '' ? 'Writes an empty file.' : 'Writes:', shown: shownBlock(d.content, MOST_WRITE_SHOWN) }];
  if (d.tool === 'edit_file' && typeof d.old === 'string' && typeof d.new === 'string')
    return [
      { label: 'Replaces:', shown: shownBlock(d.old, MOST_WRITE_SHOWN) },
      { label: 'With:', shown: shownBlock(d.new, MOST_WRITE_SHOWN) },
    ];
  return [];
}

// The separator before the `i`th of `n` items of a list: "", ", " or " and ".
export function listSeparator(i: number, n: number): string {
  return i === 0 ? '' : i === n - 1 ? ' and ' : ', ';
}

// The line of `refusedParts` as text, each path as it shows at first.
export function refusedLine(p: Petition): string | null {
  const parts = refusedParts(p);
  if (!parts) return null;
  const list = parts.paths.map((x, i) => listSeparator(i, parts.paths.length) + x.text).join('');
  return `${parts.lead}${list}${parts.tail}`;
}

// The lead-in of a web_after_read petition, up to its colon.
export function webAfterReadLead(p: Petition): string {
  const d = detailOf(p);
  const who = p.agent ? p.agent.toUpperCase() : 'An agent';
  const source = text(d.read) ?? 'one of your services';
  const verb = d.tool === 'web_fetch' ? 'open this address' : 'search the web for';
  return `${who} read from ${source} this turn, and now wants to ${verb}:`;
}

export function webAfterReadValue(p: Petition): string {
  return text(detailOf(p).value) ?? p.ask;
}

export const WEB_AFTER_READ_WARNING = 'Only allow it if nothing private is in it. Pages can ask agents to send your data somewhere.';

// A connector write: its first line as text, the rest as a block.
export function splitFirstLine(ask: string): [string, string] {
  const at = ask.indexOf('\n');
  return at < 0 ? [ask, ''] : [ask.slice(0, at), ask.slice(at + 1)];
}

export function stepUpTitle(p: Petition): string {
  if (p.kind === 'budget') return 'Raise the budget?';
  if (p.kind === 'connector_write') return `Send to ${text(detailOf(p).connector) ?? 'the service'}?`;
  if (p.kind === 'web_after_read') return 'Let this go online?';
  return 'Run outside the sandbox?';
}

export function budgetRaiseLine(reply: string): string {
  const amount = reply.trim();
  return amount ? `Raise today's budget: ${amount}.` : "Raise today's budget by half the daily budget.";
}

export function sandboxStepUpLead(p: Petition): string {
  return `${p.agent ? p.agent.toUpperCase() : 'An agent'} wants to run this with full access to your Mac:`;
}

export function stepUpSuccessToast(kind: string): string {
  return kind === 'budget' ? 'Budget raised.' : 'Approved; the command is running.';
}
