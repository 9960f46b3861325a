import { describe, expect, it } from 'vitest';
import {
  KIND_LABELS,
  alwaysNote,
  approvalNeedsStepUp,
  budgetRaiseLine,
  changedParts,
  commandFolder,
  commandText,
  headTitle,
  kindLabel,
  middleCut,
  petitionActions,
  refusedLine,
  sandboxStepUpLead,
  shownPath,
  shownReason,
  splitFirstLine,
  stepUpTitle,
  webAfterReadLead,
  webAfterReadValue,
  visibleText,
  writtenParts,
  type Petition,
  type Place,
} from '../../../src/petitions/petitions';

const MAC: Place = { onMac: true, inPhoneApp: false, hasPasskey: false };
const PHONE_BROWSER: Place = { onMac: false, inPhoneApp: false, hasPasskey: false };
const PHONE_APP: Place = { onMac: false, inPhoneApp: true, hasPasskey: false };
const PHONE_APP_KEY: Place = { onMac: false, inPhoneApp: true, hasPasskey: true };

function petition(kind: string, more: Partial<Petition> = {}): Petition {
  return { id: 7, kind, agent: 'scout', agent_id: 3, created_at: '2026-01-02T03:04:05Z', ask: 'rm -rf build', detail: {}, ...more };
}

const labels = (p: Petition, place: Place) => petitionActions(p, place).map((a) => a.label);

describe('petition kinds', () => {
  it('labels every kind the engine files, and falls back for one it does not know', () => {
    const filed = ['sandbox', 'objection', 'question', 'fault', 'budget', 'new_agent', 'connector_write', 'web_after_read', 'merge'];
    for (const kind of filed) {
      expect(kindLabel(kind), kind).toBe(KIND_LABELS[kind]);
      expect(kindLabel(kind)).not.toBe('A petition');
    }
    expect(kindLabel('merge')).toBe('Two houses into one');
    expect(kindLabel('budget')).toBe('Budget reached');
    expect(kindLabel('something_new')).toBe('A petition');
    // Names of the object prototype are no kinds either.
    expect(kindLabel('constructor')).toBe('A petition');
    expect(kindLabel('toString')).toBe('A petition');
  });

  it('asks for Face ID off the Mac for the four risky kinds only', () => {
    const risky = ['sandbox', 'budget', 'connector_write', 'web_after_read'];
    for (const kind of [...risky, 'question', 'objection', 'fault', 'merge', 'new_agent', 'odd']) {
      expect(approvalNeedsStepUp(kind, PHONE_BROWSER), kind).toBe(risky.includes(kind));
      expect(approvalNeedsStepUp(kind, MAC), kind).toBe(false);
    }
  });
});

describe('panel head', () => {
  it.each([
    [0, 'NOTHING NEEDS YOU'],
    [1, 'ONE THING NEEDS YOU'],
    [2, '2 THINGS NEED YOU'],
    [12, '12 THINGS NEED YOU'],
  ])('%i open petitions read %s', (n, title) => {
    expect(headTitle(n)).toBe(title);
  });
});

describe('actions of one petition', () => {
  it.each<[string, Partial<Petition>, Place, string[]]>([
    ['budget', {}, MAC, ['Raise', 'Deny']],
    ['fault', {}, MAC, ['Try again', 'Dismiss', 'Reply']],
    ['fault', { detail: { sign_in: 'claude' } }, MAC, ['Sign in to Claude', 'Try again', 'Dismiss', 'Reply']],
    ['fault', { detail: { sign_in: 'claude' } }, PHONE_BROWSER, ['Try again', 'Dismiss', 'Reply']],
    ['question', {}, PHONE_APP, ['Approve', 'Deny', 'Reply']],
    ['merge', {}, MAC, ['Approve', 'Deny', 'Reply']],
    ['sandbox', { detail: { always: { label: 'Always allow git' } } }, MAC, ['Approve', 'Always allow git', 'Deny', 'Reply']],
    ['sandbox', { detail: { always: { label: 'Always allow git' } } }, PHONE_BROWSER, ['Approve', 'Deny', 'Reply']],
    ['sandbox', { detail: { always: {} } }, MAC, ['Approve', 'Deny', 'Reply']],
    ['connector_write', {}, PHONE_APP, ['Approve on your Mac', 'Deny', 'Reply']],
    ['budget', {}, PHONE_APP, ['Raise on your Mac', 'Deny']],
    ['connector_write', {}, PHONE_APP_KEY, ['Approve', 'Deny', 'Reply']],
    ['web_after_read', {}, PHONE_BROWSER, ['Approve', 'Deny', 'Reply']],
    // A command that can't be approved offers no approval anywhere, nor a rule.
    ['sandbox', { detail: { approvable: false, always: { label: 'Always allow git' } } }, MAC, ['Deny', 'Reply']],
    ['sandbox', { detail: { approvable: false } }, PHONE_BROWSER, ['Deny', 'Reply']],
    ['sandbox', { detail: { approvable: false } }, PHONE_APP, ['Deny', 'Reply']],
    ['sandbox', { detail: { approvable: false } }, PHONE_APP_KEY, ['Deny', 'Reply']],
    ['sandbox', { detail: { approvable: true } }, MAC, ['Approve', 'Deny', 'Reply']],
    ['question', { detail: { approvable: false } }, MAC, ['Approve', 'Deny', 'Reply']],
  ])('%s %j at %j shows %j', (kind, more, place, want) => {
    expect(labels(petition(kind, more), place)).toEqual(want);
  });

  it('disables Reply until the reply line has text, and no other button', () => {
    const acts = petitionActions(petition('question'), MAC);
    expect(acts.filter((a) => a.needsText).map((a) => a.key)).toEqual(['reply']);
    expect(acts.find((a) => a.key === 'reply')?.title).toBe('Type in the box above first');
  });

  it('gives the Mac-only button its title and the approve button green', () => {
    const [only] = petitionActions(petition('sandbox'), PHONE_APP);
    expect(only).toMatchObject({ key: 'mac_only', title: 'For safety, this one is approved on the Mac' });
    expect(petitionActions(petition('question'), MAC)[0]).toMatchObject({ key: 'approve', tone: 'green' });
  });
});

describe('texts of the request and the step-up dialog', () => {
  it.each<[string, string, Record<string, unknown>, string | null]>([
    ['an outside folder in the home folder', 'sandbox', { tool: 'shell', cwd: '/home/ada/Projects/app' }, 'Runs in ~/Projects/app'],
    ['a Mac home folder itself', 'sandbox', { tool: 'shell', cwd: '/Users/ada' }, 'Runs in ~'],
    ['a folder elsewhere', 'sandbox', { tool: 'shell', cwd: '/srv/site' }, 'Runs in /srv/site'],
    ['a name that only starts like a home', 'sandbox', { tool: 'shell', cwd: '/homework/ada/x' }, 'Runs in /homework/ada/x'],
    ['no folder', 'sandbox', { tool: 'shell' }, 'Runs in its workspace'],
    ['an empty folder', 'sandbox', { tool: 'shell', cwd: '' }, 'Runs in its workspace'],
    ['a folder that is no text', 'sandbox', { tool: 'shell', cwd: 7 }, 'Runs in its workspace'],
    ['a file operation', 'sandbox', { tool: 'write_file', path: '/home/ada/x' }, null],
    ['another kind', 'question', { tool: 'shell', cwd: '/home/ada' }, null],
  ])('says where the command runs for %s', (_, kind, detail, want) => {
    expect(commandFolder(petition(kind, { detail }))).toBe(want);
  });

  it.each<[string, string, Record<string, unknown>, string | null]>([
    ['a path outside the homes', 'sandbox', { tool: 'shell', refused: ['/var/log/dpkg.log'] }, 'Approved, it also sees /var/log/dpkg.log, read-only: it changes nothing there'],
    ['a path in the home folder', 'sandbox', { tool: 'shell', refused: ['/home/ada/Documents/notes.txt'] }, 'Approved, it also sees ~/Documents/notes.txt, read-only: it changes nothing there'],
    ['several paths, one no text', 'sandbox', { tool: 'shell', refused: ['/srv/a', 7, '/home/ada/b', '/srv/c'] }, 'Approved, it also sees /srv/a, ~/b and /srv/c, read-only: it changes nothing there'],
    ['no paths', 'sandbox', { tool: 'shell', refused: [] }, null],
    ['none given', 'sandbox', { tool: 'shell' }, null],
    ['paths that are no list', 'sandbox', { tool: 'shell', refused: '/srv/a' }, null],
    ['a file operation', 'sandbox', { tool: 'read_file', refused: ['/srv/a'] }, null],
    ['another kind', 'question', { tool: 'shell', refused: ['/srv/a'] }, null],
  ])('says what an approval also lets the command see for %s', (_, kind, detail, want) => {
    expect(refusedLine(petition(kind, { detail }))).toBe(want);
  });

  it.each<[string, string, Record<string, unknown>, string | null]>([
    ['a command stopped after it changed a file', 'sandbox', { tool: 'shell', changed: ['/home/ada/proj/README.md'] },
      'Before the sandbox stopped it, it ran part of the way: ~/proj/README.md changed while it ran. Approved, it runs again from the start.'],
    ['several changes, one no text', 'sandbox', { tool: 'shell', changed: ['/home/ada/proj/a', 3, '/home/ada/proj/.git'] },
      'Before the sandbox stopped it, it ran part of the way: ~/proj/a and ~/proj/.git changed while it ran. Approved, it runs again from the start.'],
    ['nothing changed', 'sandbox', { tool: 'shell', changed: [] }, null],
    ['none said', 'sandbox', { tool: 'shell' }, null],
    ['a file operation', 'sandbox', { tool: 'write_file', changed: ['/srv/a'] }, null],
  ])('says what a command stopped partway already changed for %s', (_, kind, detail, want) => {
    const parts = changedParts(petition(kind, { detail }));
    const line = parts && parts.lead + parts.paths.map((x, i) => (i === 0 ? '' : i === parts.paths.length - 1 ? ' and ' : ', ') + x.text).join('') + parts.tail;
    expect(line).toBe(want);
  });

  it.each<[string, Record<string, unknown>, [string, string][]]>([
    ['a write of a hidden file shows its text, lines and tabs kept',
      { tool: 'write_file', path: '/home/ada/proj/.env', content: 'KEY=1\n\tB=2\n' }, [['Writes:', 'KEY=1\n\tB=2\n']]],
    ['an empty write says so', { tool: 'write_file', path: '/home/ada/proj/.env', content: '' }, [['Writes an empty file.', '']]],
    ['acting characters are written out', { tool: 'write_file', content: 'a\u202eb\x1b[2Kc' }, [['Writes:', 'a\\u202eb\\x1b[2Kc']]],
    ['an edit shows what it takes out and puts in', { tool: 'edit_file', old: 'x = 1', new: 'x = 2' }, [['Replaces:', 'x = 1'], ['With:', 'x = 2']]],
    ['a read shows nothing', { tool: 'read_file', path: '/home/ada/proj/.env' }, []],
    ['a command shows nothing', { tool: 'shell', content: 'x' }, []],
  ])('a write card %s', (_, detail, want) => {
    expect(writtenParts(petition('sandbox', { detail })).map((x) => [x.label, x.shown.whole])).toEqual(want);
  });

  it('a long write is cut in its middle at first and shown whole on asking', () => {
    const content = 'a'.repeat(3000);
    const [part] = writtenParts(petition('sandbox', { detail: { tool: 'write_file', content } }));
    expect(part.shown.cut).toBe(true);
    expect(Array.from(part.shown.text).length).toBe(2000);
    expect(part.shown.whole).toBe(content);
  });

  const held = (ask: string, command: unknown, tool: unknown = 'shell') => petition('sandbox', { ask, detail: { tool, command, cwd: '/home/ada/app' } });
  it.each<[string, Petition, string]>([
    ['a command in an outside folder, inside the words around it', held('work in /home/ada/app and run `ls`', 'ls'), 'ls'],
    ['backquotes nested in the words around it', held('work in /home/ada/app and run `echo `date` > d.txt`', 'echo `date` > d.txt'), 'echo `date` > d.txt'],
    ["the model's own words as its command", held('Run `ls ~/Desktop` to see them', 'Run `ls ~/Desktop` to see them'), 'Run `ls ~/Desktop` to see them'],
    ['a command over lines, white space kept', held('x', '  cd a\n  make  '), '  cd a\n  make  '],
    ['a file operation keeps its line', held('write_file /home/ada/x', undefined, 'write_file'), 'write_file /home/ada/x'],
    ['a command that is no text keeps the line', held('ls', 7), 'ls'],
    ['another kind keeps its line', petition('question', { ask: 'Which?', detail: { tool: 'shell', command: 'ls' } }), 'Which?'],
  ])('shows the command that would run for %s', (_, p, want) => {
    expect(commandText(p)).toBe(want);
  });

  it('words a web request after a read, with fallbacks', () => {
    const fetch = petition('web_after_read', { detail: { tool: 'web_fetch', read: 'your mail', value: 'https://example.org/?q=1' } });
    expect(webAfterReadLead(fetch)).toBe('SCOUT read from your mail this turn, and now wants to open this address:');
    expect(webAfterReadValue(fetch)).toBe('https://example.org/?q=1');
    const search = petition('web_after_read', { agent: null, ask: 'the ask', detail: { tool: 'web_search' } });
    expect(webAfterReadLead(search)).toBe('An agent read from one of your services this turn, and now wants to search the web for:');
    expect(webAfterReadValue(search)).toBe('the ask');
  });

  it('titles the dialog by kind', () => {
    expect(stepUpTitle(petition('budget'))).toBe('Raise the budget?');
    expect(stepUpTitle(petition('connector_write', { detail: { connector: 'Mail' } }))).toBe('Send to Mail?');
    expect(stepUpTitle(petition('connector_write'))).toBe('Send to the service?');
    expect(stepUpTitle(petition('web_after_read'))).toBe('Let this go online?');
    expect(stepUpTitle(petition('sandbox'))).toBe('Run outside the sandbox?');
  });

  it('says how much a raise is, and half the budget when the line is blank', () => {
    expect(budgetRaiseLine('')).toBe("Raise today's budget by half the daily budget.");
    expect(budgetRaiseLine('   ')).toBe("Raise today's budget by half the daily budget.");
    expect(budgetRaiseLine(' 2.50 ')).toBe("Raise today's budget: 2.50.");
  });

  it('names the agent of a sandbox command', () => {
    expect(sandboxStepUpLead(petition('sandbox'))).toBe('SCOUT wants to run this with full access to your Mac:');
    expect(sandboxStepUpLead(petition('sandbox', { agent: null }))).toBe('An agent wants to run this with full access to your Mac:');
  });

  it('splits a write into its first line and the rest', () => {
    expect(splitFirstLine('Send mail to Ann\nSubject: hi\nBody')).toEqual(['Send mail to Ann', 'Subject: hi\nBody']);
    expect(splitFirstLine('one line')).toEqual(['one line', '']);
  });
});

// A path an agent's words or a file name make: ESC's colour and hiding codes, a right-to-left
// override, a name of 4,000 characters.
const LONG = `/home/ada/Documents/${'n'.repeat(3980)}.txt`;

describe('what a card shows of a path or a reason', () => {
  it.each<[string, string, string]>([
    ['a plain path', '/home/ada/Documents/notes.txt', '/home/ada/Documents/notes.txt'],
    ['letters of every script, kept', '/home/ada/שלום/日本語/😀.txt', '/home/ada/שלום/日本語/😀.txt'],
    ['the hiding code of a terminal', '/home/ada/\x1b[8mhidden\x1b[0m.txt', '/home/ada/\\x1b[8mhidden\\x1b[0m.txt'],
    ['a right-to-left override', '/home/ada/\u202etxt.exe', '/home/ada/\\u202etxt.exe'],
    ['every bidirectional control', '\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069', '\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069'],
    ['line ends, tabs, NUL and DEL', 'a\nb\rc\td\x00e\x7f', 'a\\x0ab\\x0dc\\x09d\\x00e\\x7f'],
    ['the C1 controls', '\x80\x85\x9b\x9f', '\\u0080\\u0085\\u009b\\u009f'],
    ['the line and paragraph separators', 'a\u2028b\u2029c', 'a\\u2028b\\u2029c'],
    ['what the engine escaped already, unchanged', '/home/ada/\\x1b[8m\\u202e', '/home/ada/\\x1b[8m\\u202e'],
  ])('escapes the characters that act, for %s', (_, given, want) => {
    expect(visibleText(given)).toBe(want);
  });

  it('cuts a long text in its middle, counting characters, and leaves a short one alone', () => {
    expect(middleCut('abcdef', 6)).toBe('abcdef');
    expect(middleCut('abcdefg', 6)).toBe('abc\u2026fg');
    expect(middleCut('😀😀😀😀😀😀😀😀', 5)).toBe('😀😀\u2026😀😀');
    const cut = middleCut(LONG, 160);
    expect(Array.from(cut)).toHaveLength(160);
    expect(cut.startsWith('/home/ada/Documents/nnn')).toBe(true);
    expect(cut.endsWith('nnn.txt')).toBe(true);
    expect(cut).toContain('\u2026');
  });

  it('shows a path escaped, the home as "~", cut past 160 characters with the whole of it kept', () => {
    expect(shownPath('/home/ada/a\x1b[8mb\u202ec')).toEqual({ text: '~/a\\x1b[8mb\\u202ec', whole: '~/a\\x1b[8mb\\u202ec', cut: false });
    const long = shownPath(`${LONG}\x1b`);
    expect(long.cut).toBe(true);
    expect(Array.from(long.text)).toHaveLength(160);
    expect(long.whole).toBe(`~/Documents/${'n'.repeat(3980)}.txt\\x1b`);
    expect(long.text.endsWith('.txt\\x1b')).toBe(true);
  });

  it('says what an approval also sees with each path escaped and cut, whatever the petition holds', () => {
    const p = petition('sandbox', { detail: { tool: 'shell', refused: ['/home/ada/\x1b[8mx', '/srv/\u202etxt.sh', LONG] } });
    const line = refusedLine(p)!;
    expect(line).toBe(
      `Approved, it also sees ~/\\x1b[8mx, /srv/\\u202etxt.sh and ${middleCut(`~/Documents/${'n'.repeat(3980)}.txt`, 160)}, read-only: it changes nothing there`,
    );
    expect(line).not.toMatch(/[\x1b\u202e]/);
  });

  it('shows a reason escaped and cut past 1,000 characters', () => {
    const reason = `the sandbox refused it: it reached for /home/ada/\u202e${'x'.repeat(2000)}, which its command does not name`;
    const shown = shownReason(petition('sandbox', { detail: { reason } }))!;
    expect(shown.whole).toBe(reason.replace('\u202e', '\\u202e'));
    expect(shown.cut).toBe(true);
    expect(Array.from(shown.text)).toHaveLength(1000);
    expect(shown.text.startsWith('the sandbox refused it: it reached for /home/ada/\\u202e')).toBe(true);
    expect(shownReason(petition('question', { detail: { reason } }))).toBeNull();
  });
});

describe('the note of a folder rule a card offers', () => {
  const note =
    'The git history of ~/proj holds .env.production as committed: commands there are not shown them in the folder, but can read them from the history (git show HEAD:.env.production)';
  const always = (more: Record<string, unknown>) => ({ kind: 'folder', value: '/home/p/proj', label: 'Always allow ~/proj', ...more });
  it('shows what the rule leaves to its runs, escaped, only beside the rule it offers', () => {
    const cases: { detail: Record<string, unknown>; shown: string | null }[] = [
      { detail: { always: always({ note }) }, shown: note },
      { detail: { always: always({ note: 'holds .env\u202e' }) }, shown: 'holds .env\\u202e' },
      { detail: { always: always({}) }, shown: null },
      { detail: { always: always({ note: '' }) }, shown: null },
      { detail: { always: always({ note, label: '' }) }, shown: null },
      { detail: { always: null }, shown: null },
      { detail: {}, shown: null },
    ];
    for (const c of cases) expect(alwaysNote(petition('sandbox', { detail: c.detail }))?.whole ?? null).toBe(c.shown);
  });
});
