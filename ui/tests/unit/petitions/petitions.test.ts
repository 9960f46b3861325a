import { describe, expect, it } from 'vitest';
import {
  KIND_LABELS,
  approvalNeedsStepUp,
  budgetRaiseLine,
  commandFolder,
  commandText,
  headTitle,
  kindLabel,
  petitionActions,
  refusedLine,
  sandboxStepUpLead,
  splitFirstLine,
  stepUpTitle,
  webAfterReadLead,
  webAfterReadValue,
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
    ['a path outside the homes', 'sandbox', { tool: 'shell', refused: ['/var/log/dpkg.log'] }, 'Approved, it also sees /var/log/dpkg.log, as if the command named it'],
    ['a path in the home folder', 'sandbox', { tool: 'shell', refused: ['/home/ada/Documents/notes.txt'] }, 'Approved, it also sees ~/Documents/notes.txt, as if the command named it'],
    ['several paths, one no text', 'sandbox', { tool: 'shell', refused: ['/srv/a', 7, '/home/ada/b', '/srv/c'] }, 'Approved, it also sees /srv/a, ~/b and /srv/c, as if the command named them'],
    ['no paths', 'sandbox', { tool: 'shell', refused: [] }, null],
    ['none given', 'sandbox', { tool: 'shell' }, null],
    ['paths that are no list', 'sandbox', { tool: 'shell', refused: '/srv/a' }, null],
    ['a file operation', 'sandbox', { tool: 'read_file', refused: ['/srv/a'] }, null],
    ['another kind', 'question', { tool: 'shell', refused: ['/srv/a'] }, null],
  ])('says what an approval also lets the command see for %s', (_, kind, detail, want) => {
    expect(refusedLine(petition(kind, { detail }))).toBe(want);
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
