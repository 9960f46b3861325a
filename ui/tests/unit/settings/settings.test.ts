import { describe, expect, it } from 'vitest';
import {
  ACCOUNTS,
  RESET_HOURS,
  accountLink,
  accountNote,
  accountSignInToast,
  accountStatus,
  backupLine,
  budgetRefusal,
  budgetToSend,
  budgetToast,
  cloudStatusLine,
  confirms,
  dateTime,
  exportedToast,
  MOST_SKIPPED_SHOWN,
  inPageSignInLabel,
  megabytes,
  sizeText,
  modelIds,
  quietToast,
  resumedToast,
  ruleLine,
  tildeHome,
  type Account,
  type CloudStatus,
} from '../../../src/settings/settings';
import type { ModelInfo } from '../../../src/store/types';

const [claude, chatgpt, gemini] = ACCOUNTS;
const signedIn: Account = { installed: true, signed_in: true };
const installed: Account = { installed: true, signed_in: false };
const missing: Account = { installed: false, signed_in: false };

describe('the daily budget field', () => {
  it.each<[string, number, number | null]>([
    ['7.5', 5, 7.5],
    ['$7.50', 5, 7.5],
    [' $12 ', 5, 12],
    ['.25', 5, 0.25],
    ['0', 5, 0],
    ['5.00', 5, null],
    ['$5', 5, null],
    ['five', 5, null],
    ['', 5, null],
    ['$$5', 5, null],
    ['-3', 5, null],
    ['1e3', 5, null],
  ])('%j with %d set sends %j', (text, current, want) => {
    expect(budgetToSend(text, current)).toBe(want);
  });

  it.each<[string, number, string | null]>([
    ['abc', 5, '"abc" isn\'t an amount of dollars, like 5.00. It stays at $5.00 a day.'],
    [' $$5 ', 7.5, '"$$5" isn\'t an amount of dollars, like 5.00. It stays at $7.50 a day.'],
    ['-3', 0, '"-3" isn\'t an amount of dollars, like 5.00. It stays at $0.00 a day.'],
    ['  ', 5, 'The daily budget needs an amount of dollars, like 5.00. It stays at $5.00 a day.'],
    ['$7.50', 5, null],
    ['5', 5, null],
  ])('%j with %d set is refused with %j', (text, current, want) => {
    expect(budgetRefusal(text, current)).toBe(want);
  });

  it('says the amount with two decimals', () => {
    expect(budgetToast(7.5)).toBe('The wendle may spend $7.50 a day.');
    expect(budgetToast(12)).toBe('The wendle may spend $12.00 a day.');
  });
});

describe('the reset hours', () => {
  it('run from Midnight to 11pm', () => {
    expect(RESET_HOURS).toHaveLength(24);
    expect(RESET_HOURS.map(([h]) => h)).toEqual([...Array(24).keys()]);
    const labels = RESET_HOURS.map(([, l]) => l);
    expect(labels.slice(0, 3)).toEqual(['Midnight', '1am', '2am']);
    expect(labels.slice(11, 14)).toEqual(['11am', 'Noon', '1pm']);
    expect(labels[23]).toBe('11pm');
  });
});

describe('short texts', () => {
  it('quiet hours, tasks resumed and confirmation words', () => {
    expect(quietToast('')).toBe('Phone quiet hours cleared.');
    expect(quietToast('22-7')).toBe('Wendle stays quiet from 22-7.');
    expect(resumedToast(1)).toBe('1 task resumed.');
    expect(resumedToast(0)).toBe('0 tasks resumed.');
    expect(resumedToast(3)).toBe('3 tasks resumed.');
    expect(confirms('RESTORE', 'restore')).toBe(true);
    expect(confirms('Delete', 'delete')).toBe(true);
    expect(confirms('restore it', 'restore')).toBe(false);
    expect(confirms('', 'delete')).toBe(false);
  });

  it('a default model that is not offered stays a choice', () => {
    const models = [{ id: 'a', price: { input: 1, output: 2 } }, { id: 'b', price: { input: 3, output: 15 } }] as ModelInfo[];
    expect(modelIds(models, 'b')).toEqual(['a', 'b']);
    expect(modelIds(models, 'mine:x')).toEqual(['mine:x', 'a', 'b']);
  });
});

describe('account rows', () => {
  it.each<[string, Account | undefined, boolean, string]>([
    ['signed in', signedIn, false, 'signed in'],
    ['signed in while waiting', signedIn, true, 'signed in'],
    ['installed', installed, false, 'not signed in'],
    ['not installed', missing, false, 'not set up'],
    ['unknown', undefined, false, 'not set up'],
    ['waiting', installed, true, 'waiting for sign-in…'],
  ])('%s', (_, a, waiting, want) => {
    expect(accountStatus(a, waiting)).toBe(want);
  });

  it('notes say which program carries the account', () => {
    expect(accountNote(claude, signedIn)).toBe('Agents on claude-code:<model> use your Claude account, through Claude Code.');
    expect(accountNote(chatgpt, installed)).toBe("Uses OpenAI's Codex app.");
    expect(accountNote(chatgpt, missing)).toBe("Uses OpenAI's Codex app, which Wendle installs for you.");
    expect(accountNote(gemini, missing)).toBe(
      "Uses Google's Gemini CLI, which Wendle installs for you. Google moved free, Google One and AI Pro plans from the Gemini CLI to its Antigravity app in June 2026, so this works for Gemini Code Assist accounts.",
    );
    expect(accountNote(gemini, signedIn)).toBe("Agents on gemini:<model> use your Gemini (Google) account, through Google's Gemini CLI.");
  });

  it('links and in-page sign-ins', () => {
    expect(accountLink(claude, signedIn)).toBe('Switch account');
    expect(accountLink(claude, installed)).toBeNull();
    expect(accountLink(gemini, installed)).toBe('Sign in');
    expect(accountLink(gemini, missing)).toBe('Set up and sign in');
    expect(inPageSignInLabel(claude, installed)).toBe('Sign in to Claude');
    expect(inPageSignInLabel(chatgpt, missing)).toBe('Set up and sign in to ChatGPT');
    expect(inPageSignInLabel(claude, signedIn)).toBeNull();
    expect(inPageSignInLabel(gemini, missing)).toBeNull();
    expect(accountSignInToast(gemini, installed)).toBe('Finish signing in to Gemini (Google) in the Terminal window and your browser.');
    expect(accountSignInToast(gemini, missing)).toBe("Terminal is installing Google's Gemini CLI, then it will ask you to sign in.");
  });
});

describe('allow rules', () => {
  it.each<[string, string]>([
    ['/home/ada/papers', '~/papers'],
    ['/Users/ada/papers', '~/papers'],
    ['/home/ada', '~'],
    ['/home/adam2/x', '~/x'],
    ['/srv/home/ada', '/srv/home/ada'],
    ['/home', '/home'],
    ['/var/data', '/var/data'],
  ])('%s shows as %s', (path, want) => {
    expect(tildeHome(path)).toBe(want);
  });

  it('lines name the project and the grant', () => {
    expect(ruleLine({ kind: 'folder', value: '/home/ada/papers', project: null })).toBe(
      'read and write in ~/papers, but not the hidden entries its git does not track',
    );
    // The folder as the program names it in the person's home, wherever that home lies.
    expect(ruleLine({ kind: 'folder', value: '/root/proj', project: 3, project_name: 'Site', shown: '~/proj' })).toBe(
      'Site: read and write in ~/proj, but not the hidden entries its git does not track',
    );
    expect(ruleLine({ kind: 'program', value: '/home/ada/bin/x', project: 2, project_name: 'Essays' })).toBe('Essays: run /home/ada/bin/x');
  });
});

describe('backup lines', () => {
  it('an export says where it went and names what it left out', () => {
    expect(exportedToast('/b/x.wendle', { files: 2 })).toBe('Exported to /b/x.wendle');
    expect(exportedToast('/b/x.wendle')).toBe('Exported to /b/x.wendle');
    expect(exportedToast('/b/x.wendle', { skipped: ['left out workspaces/a: gone', 'left out kept/b: gone'] })).toBe(
      'Exported to /b/x.wendle · left out workspaces/a: gone · left out kept/b: gone',
    );
    // However many went, the toast names a few and counts the rest.
    const many = Array.from({ length: MOST_SKIPPED_SHOWN + 2 }, (_, i) => `left out kept/${i}: gone`);
    expect(exportedToast('/b/x.wendle', { skipped: many })).toBe(
      ['Exported to /b/x.wendle', ...many.slice(0, MOST_SKIPPED_SHOWN), '2 more left out'].join(' · '),
    );
  });

  it('use singular words for one', () => {
    expect(backupLine({ villages: ['Hearth'], agents: 1, files: 1, workspaces: true })).toBe('Hearth · 1 agent · 1 file');
  });

  it('list villages, counts, size, date and a missing work folder', () => {
    const line = backupLine({ villages: ['Hearth', 'Moor'], agents: 3, files: 0, bytes: 2621440, created_at: '2025-01-31T09:30:00+00:00', workspaces: false });
    expect(line.startsWith('Hearth, Moor · 3 agents · 0 files · 2.5 MB · made ')).toBe(true);
    expect(line.endsWith(' · without work folders')).toBe(true);
    expect(backupLine({ villages: [], agents: 2, files: 5 })).toBe('A village · 2 agents · 5 files');
  });

  it('sizes are megabytes of 1048576 bytes with one decimal', () => {
    expect(megabytes(1048576)).toBe('1.0 MB');
    expect(megabytes(1153434)).toBe('1.1 MB');
    expect(megabytes(20971520)).toBe('20.0 MB');
  });

  it('a size below a megabyte reads in whole kilobytes, never as 0.0 MB', () => {
    const cases: Array<[number, string]> = [
      [0, '0 bytes'],
      [1, '1 byte'],
      [1023, '1023 bytes'],
      [1024, '1 KB'],
      [20480, '20 KB'],
      [20 * 1024 + 511, '20 KB'],
      [20 * 1024 + 512, '21 KB'],
      [1048063, '1023 KB'],
      [1048064, '1.0 MB'],
      [1048576, '1.0 MB'],
      [1153434, '1.1 MB'],
      [20971520, '20.0 MB'],
    ];
    for (const [bytes, text] of cases) expect(sizeText(bytes), String(bytes)).toBe(text);
    expect(backupLine({ villages: ['Hearth'], agents: 1, files: 2, bytes: 20480 })).toBe('Hearth · 1 agent · 2 files · 20 KB');
    expect(cloudStatusLine({ enabled: true, last_at: 'soon', bytes: 20480 })).toBe('On · last soon · 20 KB');
  });
});

describe('cloud backup status', () => {
  it('says off, on without a backup, and the last one', () => {
    expect(cloudStatusLine({ enabled: false })).toBe('Off. Backs up daily, encrypted on this Mac; only your recovery code can open it.');
    expect(cloudStatusLine({ enabled: true, last_at: null, bytes: null })).toBe('On · first backup not made yet');
    const line = cloudStatusLine({ enabled: true, last_at: '2025-01-31T09:30:00+00:00', bytes: 3145728 });
    expect(line.startsWith('On · last ')).toBe(true);
    expect(line.endsWith(' · 3.0 MB')).toBe(true);
  });

  it('says that backups are failing, when and why, with or without an earlier backup', () => {
    const at = '2025-02-01T10:00:00+00:00';
    const tried = dateTime(at);
    const cases: [CloudStatus, string][] = [
      [{ enabled: true, last_at: null, bytes: null, failed_at: at, error: "couldn't reach the Wendle service" },
        `On · backups are failing: couldn't reach the Wendle service (last try ${tried}) · no backup made yet`],
      [{ enabled: true, last_at: 'soon', bytes: 20480, failed_at: at, error: 'your cloud space is full' },
        `On · backups are failing: your cloud space is full (last try ${tried}) · last soon · 20 KB`],
      [{ enabled: true, last_at: null, failed_at: at, error: '  ' }, `On · backups are failing (last try ${tried}) · no backup made yet`],
      // Off wins: a failure from before it was turned off says nothing.
      [{ enabled: false, failed_at: at, error: 'down' }, 'Off. Backs up daily, encrypted on this Mac; only your recovery code can open it.'],
      [{ enabled: true, last_at: null, failed_at: null, error: null }, 'On · first backup not made yet'],
    ];
    for (const [status, line] of cases) expect(cloudStatusLine(status), JSON.stringify(status)).toBe(line);
  });
});
