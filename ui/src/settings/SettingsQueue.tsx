import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { env, request } from '../client/client';
import { local } from '../client/storage';
import { useStore } from '../store/store';
import { errorText } from '../common/errors';
import {
  HAND_OVER_MS,
  QUEUE_TEXTS,
  dropHanded,
  dropHeld,
  groupQueue,
  holdMessage,
  itemLine,
  moveRequest,
  readHeld,
  type HeldMessage,
  type QueueEntry,
} from './queue';

const toast = (text: string) => useStore.getState().setToast(text);

// The phone app's held messages: handed over at once, every 20 seconds, when the page comes back
// into view and when the browser is online again, one attempt at a time.
function useHeldMessages(reload: () => void): [HeldMessage[], (held: HeldMessage[]) => void] {
  const [held, setHeld] = useState<HeldMessage[]>(() => (env.inPhoneApp ? readHeld(local) : []));
  const running = useRef(false);
  const handOver = useCallback(() => {
    if (running.current) return;
    const sending = readHeld(local);
    if (!sending.length) return;
    running.current = true;
    request({ op: 'queue_add', items: sending.map((m) => ({ text: m.text })) }).then(
      () => {
        running.current = false;
        setHeld(dropHanded(local, sending));
        reload();
        toast(QUEUE_TEXTS.joined);
      },
      () => {
        running.current = false;
      },
    );
  }, [reload]);
  const waiting = held.length > 0;
  useEffect(() => {
    if (!env.inPhoneApp || !waiting) return;
    handOver();
    const timer = setInterval(handOver, HAND_OVER_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') handOver();
    };
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('online', handOver);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('online', handOver);
    };
  }, [waiting, handOver]);
  return [held, setHeld];
}

export function QueueSection() {
  const agents = useStore((s) => s.snap?.agents) ?? [];
  const [items, setItems] = useState<QueueEntry[]>([]);
  const [text, setText] = useState('');
  const reload = useCallback(() => {
    request({ op: 'queue' }).then(
      (a) => {
        if (Array.isArray(a)) setItems(a as QueueEntry[]);
      },
      () => {},
    );
  }, []);
  useEffect(reload, [reload]);
  const [held, setHeld] = useHeldMessages(reload);

  const add = (e: FormEvent) => {
    e.preventDefault();
    const message = text.trim();
    if (!message) return;
    setText('');
    request({ op: 'queue_add', items: [{ text: message }] }).then(
      () => {
        reload();
        toast(QUEUE_TEXTS.added);
      },
      () => {
        if (env.inPhoneApp) {
          setHeld(holdMessage(local, message, new Date()));
          toast(QUEUE_TEXTS.heldHere);
        } else {
          toast(QUEUE_TEXTS.unreachable);
        }
      },
    );
  };
  // Edits and cancels answer the queue as it is after the change.
  const change = (req: Record<string, unknown> & { op: string }) => {
    request(req).then(
      (a) => {
        if (Array.isArray(a)) setItems(a as QueueEntry[]);
        else reload();
      },
      (e) => toast(errorText(e)),
    );
  };
  const move = (item: QueueEntry, direction: 'up' | 'down') => {
    const req = moveRequest(items, item.id, direction);
    if (req) change(req);
  };
  const edit = (item: QueueEntry) => {
    useStore.getState().ask('Edit message', 'It goes when its turn comes.', item.text, (answer) => {
      if (answer.trim() && answer !== item.text) change({ op: 'queue_edit', id: item.id, text: answer });
    });
  };

  return (
    <section className="set-field" data-field="queue">
      <div className="label">Message Queue</div>
      <div className="set-note">{QUEUE_TEXTS.note}</div>
      <form className="set-key" onSubmit={add}>
        <input type="text" aria-label="A message for the Mayor" placeholder="A message for the Mayor" value={text} onChange={(e) => setText(e.target.value)} />
        <button className="btn" type="submit">Add</button>
      </form>
      {held.map((m, i) => (
        <div key={`${i}|${m.created_at}`} className="set-line" data-held={i}>
          <span>Waiting on this iPhone: {m.text}</span>
          <button className="link" type="button" onClick={() => setHeld(dropHeld(local, i))}>Cancel</button>
        </div>
      ))}
      {groupQueue(items, agents).map((g) => (
        <div key={g.heading} className="set-queue-group" data-group={g.heading}>
          <div className="set-name">{g.heading}</div>
          {g.items.map((item) => (
            <div key={item.id} className="set-line" data-item={item.id} title={item.answer ?? undefined}>
              <span>{itemLine(item)}</span>
              {item.status === 'waiting' && (
                <>
                  <button className="link" type="button" aria-label="Move up" onClick={() => move(item, 'up')}>↑</button>
                  <button className="link" type="button" aria-label="Move down" onClick={() => move(item, 'down')}>↓</button>
                  <button className="link" type="button" onClick={() => edit(item)}>Edit</button>
                  <button className="link" type="button" onClick={() => change({ op: 'queue_cancel', id: item.id })}>Cancel</button>
                </>
              )}
            </div>
          ))}
        </div>
      ))}
    </section>
  );
}
