import { useEffect, useMemo, useRef, useState } from 'react';
import { request, shellInvoke } from '../client/client';
import { mayorOf, useStore } from '../store/store';
import { addressee, paletteRows, runCommand, type CommandContext } from './commands';
import { errorText } from '../common/errors';
import { ATTACHED, OPEN, PLACE_COTTAGE, TYPE, readTypeRequest, send } from '../common/events';
import { readBase64 } from './files';
import { standsInVillage } from '../village/placement/placement';

const TYPE_EVERY_MS = 45;
const SEND_AFTER_MS = 600;
// The engine's refusals of an "@name" message, in its words.
const NOTHING_AFTER_NAME = 'say something after the name';
const NOT_PLACED = "this agent's cottage hasn't been placed in the village yet; place it first";

function commandContext(): CommandContext {
  const st = () => useStore.getState();
  return {
    request: (req) => request(req),
    target: () => {
      const s = st();
      return (typeof s.selected === 'number' ? s.agent(s.selected) : undefined) ?? s.mayor();
    },
    agentsHere: () => {
      const snap = st().snap;
      return snap ? snap.agents.filter((a) => a.tolvet_id === snap.current_tolvet) : [];
    },
    currentTolvet: () => st().snap?.current_tolvet,
    select: (id) => st().select(id),
    setCamera: (mode) => st().setCamera(mode),
    toast: (text) => st().setToast(text),
    ask: (title, label, value, onOk) => st().ask(title, label, value, onOk),
    openPage: (key) => send(OPEN, key),
    placeCottage: (agentId) => send(PLACE_COTTAGE, { agentId }),
  };
}

export function Composer() {
  const snap = useStore((s) => s.snap);
  const selected = useStore((s) => s.selected);
  const [text, setText] = useState('');
  const [files, setFiles] = useState<File[]>([]);
  const [highlight, setHighlight] = useState(0);
  const field = useRef<HTMLInputElement>(null);
  const chooser = useRef<HTMLInputElement>(null);
  const textRef = useRef(text);
  textRef.current = text;

  const mayor = mayorOf(snap);
  const agent = typeof selected === 'number' ? snap?.agents.find((a) => a.id === selected) : undefined;
  const target = agent ?? mayor;
  const agentsHere = useMemo(() => (snap ? snap.agents.filter((a) => a.tolvet_id === snap.current_tolvet) : []), [snap]);
  const rows = useMemo(() => paletteRows(text, agentsHere), [text, agentsHere]);

  useEffect(() => setHighlight(0), [rows.length]);

  // The demonstration prompt, typed one character at a time.
  useEffect(() => {
    let frame = 0;
    let cancelled = false;
    const onType = (e: Event) => {
      const want = readTypeRequest((e as CustomEvent).detail);
      if (!want) return;
      const st = useStore.getState();
      const m = st.mayor();
      if (m) st.select(m.id);
      const startedAt = performance.now();
      const step = (t: number) => {
        if (cancelled) return;
        const shown = Math.min(want.text.length, Math.floor((t - startedAt) / TYPE_EVERY_MS) + 1);
        setText(want.text.slice(0, shown));
        if (shown < want.text.length) {
          frame = requestAnimationFrame(step);
          return;
        }
        // Text that came from the page's address waits for the human to send it.
        if (!want.send) {
          field.current?.focus();
          return;
        }
        const doneAt = t;
        const wait = (t2: number) => {
          if (cancelled) return;
          if (t2 - doneAt < SEND_AFTER_MS) {
            frame = requestAnimationFrame(wait);
            return;
          }
          setText('');
          void shellInvoke('ui_log', { msg: 'demo: sending the prompt to the Mayor' }).catch(() => {});
          request({ op: 'say', agent_id: null, text: want.text }).catch((err) => useStore.getState().setToast(errorText(err)));
        };
        frame = requestAnimationFrame(wait);
      };
      frame = requestAnimationFrame(step);
    };
    window.addEventListener(TYPE, onType);
    return () => {
      cancelled = true;
      cancelAnimationFrame(frame);
      window.removeEventListener(TYPE, onType);
    };
  }, []);

  const takeRow = (i: number) => {
    const row = rows[i];
    if (!row) return;
    setText(`${row.key} `);
    field.current?.focus();
  };

  const submit = async () => {
    const line = text.trim();
    if (!line && files.length === 0) return;
    const st = useStore.getState();
    if (line.startsWith('/')) {
      setText('');
      await runCommand(line, commandContext());
      return;
    }
    // "@name …" goes where the engine routes it; the files go with it to that agent's chat. With files,
    // a message the engine would refuse is refused here, before the files are stored in the agent's
    // chat: the text and the files stay for another try.
    let to = target;
    let agentId = target?.id ?? null;
    if (line.startsWith('@')) {
      const { name, rest, agent: named } = addressee(line, snap?.agents ?? [], snap?.tolvets ?? [], snap?.current_tolvet ?? 0);
      if (files.length && (!named || !rest)) {
        st.setToast(!named ? `nobody called @${name} lives here` : NOTHING_AFTER_NAME);
        return;
      }
      if (named && named.tolvet_id === snap?.current_tolvet) st.select(named.id);
      to = named;
      agentId = null;
    }
    if (files.length && to && !standsInVillage(to)) {
      st.setToast(NOT_PLACED);
      return;
    }
    setText('');
    const putBack = (e: unknown) => {
      if (!textRef.current) setText(line);
      st.setToast(errorText(e));
    };
    try {
      const sending = files;
      let ids: number[] = [];
      if (to && sending.length) {
        const addressed = to;
        const uploads = await Promise.all(sending.map(async (f) =>
          request<{ id: number }>({ op: 'attach', agent_id: addressed.id, name: f.name, data: await readBase64(f) })));
        ids = uploads.map((u) => u.id);
      }
      await request({
        op: 'say',
        agent_id: agentId,
        text: line || 'Please review these attachments.',
        attachments: ids,
      });
      setFiles([]);
      if (to && ids.length) send(ATTACHED, to.id);
    } catch (e) {
      putBack(e);
    }
  };

  const onKey = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (rows.length) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const step = e.key === 'ArrowDown' ? 1 : -1;
        setHighlight((h) => (h + step + rows.length) % rows.length);
        return;
      }
      const row = rows[Math.min(highlight, rows.length - 1)];
      if (e.key === 'Tab' || (e.key === 'Enter' && text !== row.key)) {
        e.preventDefault();
        takeRow(Math.min(highlight, rows.length - 1));
        return;
      }
    }
    if (e.key === 'Escape') {
      e.preventDefault();
      setText('');
    } else if (e.key === 'Enter') {
      e.preventDefault();
      void submit();
    }
  };

  const toLabel = !agent || agent.is_mayor ? 'TO THE MAYOR' : `TO ${agent.slug.toUpperCase()}`;

  return (
    <div className="composer">
      {rows.length > 0 && (
        <div className="palette" role="listbox">
          {rows.map((r, i) => (
            <div key={r.key} role="option" aria-selected={i === highlight} className={i === highlight ? 'palette-row on' : 'palette-row'}
              onMouseDown={(e) => { e.preventDefault(); takeRow(i); }}>
              <span className="palette-key">{r.label}</span>
              <span className="palette-desc">{r.description}</span>
            </div>
          ))}
        </div>
      )}
      <div className="composer-to">
        <span className="label">{toLabel}</span>
      </div>
      <div className="composer-row">
        <input
          ref={field}
          type="text"
          aria-label="Message"
          placeholder="/ for commands, @ to address others"
          enterKeyHint="send"
          autoComplete="off"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
        />
        <button className="btn small ghost" onClick={() => chooser.current?.click()}>attach files</button>
        <input ref={chooser} type="file" multiple hidden onChange={(e) => {
          setFiles(Array.from(e.target.files ?? []));
          e.target.value = '';
        }} />
      </div>
      {files.length > 0 && (
        <div className="composer-files">
          Attached: {files.map((f) => f.name).join(', ')}{' '}
          <button className="link" onClick={() => setFiles([])}>clear</button>
        </div>
      )}
    </div>
  );
}
