import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef, useState } from 'react';
import { env, onTheMac, request, terminalFeed } from '../client/client';
import { useStore } from '../store/store';
import { errorText } from '../common/errors';
import { clearTerminalAgent, pendingTerminalAgent, TERMINAL_AGENT } from '../common/events';
import { Screen } from './terminalScreen';
import { DIM, promptKey, RESET, type TermLine } from './terminalText';

const SCROLLBACK = 5000;
const CRLF = '\r\n';

const THEME = {
  background: '#141310',
  foreground: '#ddd3bb',
  cursor: '#8fcf7e',
  selectionBackground: '#4a4436',
  black: '#141310',
  brightBlack: '#6b6252',
};

export default function TerminalPage() {
  const canType = onTheMac() && !env.inPhoneApp;
  const agents = useStore((s) => s.snap?.agents);
  const current = useStore((s) => s.snap?.current_tolvet);
  const here = (agents ?? []).filter((a) => a.tolvet_id === current);
  // An agent asked for before the page mounted is shown from the start.
  const [filter, setFilter] = useState<number | null>(pendingTerminalAgent);
  const [running, setRunning] = useState<TermLine[]>([]);
  const box = useRef<HTMLDivElement>(null);
  const screen = useRef<Screen | null>(null);
  const slugOf = (id: number | null) => (id == null ? null : (useStore.getState().snap?.agents.find((a) => a.id === id)?.slug ?? null));

  useEffect(() => {
    clearTerminalAgent();
    const term = new Terminal({
      fontFamily: '"SF Mono", ui-monospace, Menlo, "DejaVu Sans Mono", "Liberation Mono", monospace',
      fontSize: 12.5,
      scrollback: SCROLLBACK,
      theme: THEME,
      disableStdin: !canType,
      allowProposedApi: false,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(box.current!);
    const sc = new Screen(term, canType);
    screen.current = sc;
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // A box without a size (hidden page) keeps the last fit.
      }
    };
    refit();
    const watcher = new ResizeObserver(refit);
    watcher.observe(box.current!);
    const showRunning = () => setRunning(sc.running());

    let live = true;
    request<unknown[]>({ op: 'terminal_log' }).then(
      (answer) => {
        if (!live) return;
        sc.load(answer);
        showRunning();
      },
      (e) => live && sc.loadFailed(errorText(e)),
    );

    const off = terminalFeed.on((value) => {
      if (sc.receive(value)) showRunning();
    });

    const keys = term.onData((data) => {
      if (!canType || sc.busy) return;
      const { state, action } = promptKey(sc.prompt, data, sc.filter != null);
      sc.prompt = state;
      if (action.kind === 'redraw') sc.redrawPrompt();
      if (action.kind !== 'run') return;
      const agentId = sc.filter;
      sc.write(`${DIM}running…${RESET}${CRLF}`);
      sc.busy = true;
      request({ op: 'terminal_run', agent_id: agentId, command: action.command })
        .catch((e) => useStore.getState().setToast(errorText(e)))
        .finally(() => {
          sc.busy = false;
          if (live) sc.drawPrompt();
        });
    });

    const onAgent = (e: Event) => {
      const id = Number((e as CustomEvent).detail);
      clearTerminalAgent();
      if (Number.isInteger(id)) setFilter(id);
    };
    window.addEventListener(TERMINAL_AGENT, onAgent);

    return () => {
      live = false;
      window.removeEventListener(TERMINAL_AGENT, onAgent);
      off();
      keys.dispose();
      watcher.disconnect();
      screen.current = null;
      term.dispose();
    };
    // The emulator lives as long as the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const sc = screen.current;
    if (!sc || (sc.filter === filter && sc.slug === slugOf(filter))) return;
    sc.setFilter(filter, slugOf(filter));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [filter]);

  const note = !canType
    ? 'Watching. Commands are typed on the Mac.'
    : filter == null
      ? 'Watching everyone. Pick an agent to type commands in its workspace.'
      : "Your commands run in this agent's workspace, sandboxed: no network, no writes outside it.";

  return (
    <div className="page terminal-page" data-page="terminal">
      <div className="term-head">
        <select aria-label="Whose commands" value={filter ?? ''} onChange={(e) => setFilter(e.target.value === '' ? null : Number(e.target.value))}>
          <option value="">All agents</option>
          {here.map((a) => <option key={a.id} value={a.id}>{a.slug}</option>)}
        </select>
        <span className="term-note">{note}</span>
      </div>
      {running.length > 0 && (
        <ul className="term-running">
          {running.map((l) => (
            <li key={l.id}><span className="term-dot">●</span> {l.slug} $ {l.command}</li>
          ))}
        </ul>
      )}
      <div className="term-box" ref={box} onMouseDown={() => canType && screen.current?.term.focus()} />
    </div>
  );
}
