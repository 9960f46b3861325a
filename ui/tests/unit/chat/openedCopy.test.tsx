import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const client = vi.hoisted(() => ({ request: vi.fn(), onMac: true }));

// The desktop window, where the Mac opens a file itself rather than the browser downloading it.
vi.mock('../../../src/client/client', async () =>
  (await import('../support/dom')).clientModule(client, { inDesktopWindow: true }));

import { useStore } from '../../../src/store/store';
import { ChatTab } from '../../../src/chat/ChatTab';
import { Toast } from '../../../src/frame/Toast';
import { answerByOp, button, click, freshRootEachTest, host, root, settle } from '../support/dom';

freshRootEachTest();

const sent: any[] = [];
let opened: unknown = null;

const agent = {
  id: 2, tolvet_id: 1, slug: 'bob', role: 'helps', prompt: '', model: 'claude-sonnet', effort: null, tools: [], plot: 1,
  is_mayor: false, merged: [], state: 'at_rest', state_label: 'at rest', activity: '', spend: { calls: 0, tokens: 0, cost: 0 },
  connected: true, own_keys: [], session_id: 1,
} as any;

const notice = () => host.querySelector('.toast[role=status]')?.textContent ?? null;

beforeEach(() => {
  sent.length = 0;
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  answerByOp(client.request, sent, () => ({
    attachments: () => [{ id: 7, name: 'photo.png', kind: 'file', readable: true }],
    projects: () => [],
    workspace_files: () => [{ path: 'report.md', size: 120 }, { path: 'run.sh', size: 20 }],
    open_file: () => opened,
  }));
  useStore.getState().setToast(null);
  useStore.setState({ snap: { current_tolvet: 1, agents: [agent], models: [], petitions: [] } as any, streams: {}, tasks: {}, chats: {} });
});

describe('opening a file from the chat in the desktop window', () => {
  it('says when the Mac opened a copy, where it is and that edits stay there, and nothing for a file opened where it lies', async () => {
    const cases = [
      {
        what: 'a document of the workspace, opened as a private copy',
        click: 'report.md',
        answer: { opened: 'report.md', copy: '/home/ana/.local/share/tolvet/opened/Ab12Cd/report.md' },
        asked: { op: 'open_file', agent_id: 2, path: 'report.md' },
        says: "Opened a copy of report.md, at ~/.local/share/tolvet/opened/Ab12Cd/report.md: edits saved to it stay in the copy and don't reach the agent's file.",
      },
      {
        what: 'a program of the workspace, shown where it lies',
        click: 'run.sh',
        answer: { opened: 'run.sh' },
        asked: { op: 'open_file', agent_id: 2, path: 'run.sh' },
        says: null,
      },
      {
        what: 'an attachment',
        click: 'photo.png',
        answer: { opened: '7-photo.png' },
        asked: { op: 'open_file', attachment_id: 7 },
        says: null,
      },
    ];
    await act(async () => root.render(<><ChatTab agent={agent} /><Toast /></>));
    await settle();
    await click(button('workspace files'));
    for (const c of cases) {
      act(() => useStore.getState().setToast(null));
      sent.length = 0;
      opened = c.answer;
      await click(button(c.click));
      expect(sent.filter((r) => r.op === 'open_file'), c.what).toEqual([c.asked]);
      expect(notice(), c.what).toBe(c.says);
    }
  });
});
