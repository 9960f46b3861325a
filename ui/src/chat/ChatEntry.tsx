import { useState } from 'react';
import { formatClock } from '../store/format';
import type { ChatItem } from '../store/types';
import { env } from '../client/client';
import { errorText } from '../common/errors';
import { saveBytes } from './files';
import { clippedNote, clippedOf, messageIdOf, readPart, readWhole, type Clipped } from './longMessage';

const FOLD_CHARS = 420;
const FOLD_LINES = 6;

// Whether a message between agents is long enough to fold.
export function isLong(text: string): boolean {
  return text.length > FOLD_CHARS || text.split('\n').length > FOLD_LINES;
}

export { messageIdOf };

// The head of a long message, the line with its size, and the buttons that show more of it here or
// save the whole of it (a browser's download: the desktop window has none).
export function ClippedText({ item, clip }: { item: ChatItem; clip: Clipped }) {
  const [more, setMore] = useState<{ text: string; next: number | null; decoder: TextDecoder } | null>(null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState('');
  const next = more ? more.next : clip.shown;
  const run = (work: () => Promise<void>) => (e: { stopPropagation(): void }) => {
    e.stopPropagation();
    if (busy) return;
    setBusy(true);
    setFailed('');
    work().catch((err) => setFailed(errorText(err))).finally(() => setBusy(false));
  };
  const showMore = run(async () => {
    if (next === null) return;
    const part = await readPart(item.id, next);
    const decoder = more?.decoder ?? new TextDecoder();
    const end = part.next === null || part.bytes.length === 0;
    const text = decoder.decode(part.bytes, { stream: !end });
    setMore({ text: (more?.text ?? '') + text, next: end ? null : part.next, decoder });
  });
  const save = run(async () => {
    const whole = await readWhole(item.id);
    saveBytes(whole.name, whole.parts);
  });
  return (
    <>
      <span className="entry-clipped">
        {clippedNote({ shown: next ?? clip.size, size: clip.size })}{' '}
        {next !== null && <button className="link" disabled={busy} onClick={showMore}>show more</button>}
        {!env.inDesktopWindow && <>{' '}<button className="link" disabled={busy} onClick={save}>save the whole message</button></>}
        {failed && <span className="error"> {failed}</span>}
      </span>
      <span className="entry-long">
        {item.text}
        {more?.text}
        {next !== null && '…'}
      </span>
    </>
  );
}

export function ChatEntry({ item, slug, onEdit }: { item: ChatItem; slug: string; onEdit?: (item: ChatItem) => void }) {
  const [open, setOpen] = useState(false);
  const time = item.at ? formatClock(item.at) : '';
  const clip = clippedOf(item);
  const body = clip ? <ClippedText item={item} clip={clip} /> : item.text;
  switch (item.kind) {
    case 'human':
      return (
        <div className="entry human">
          <div className="entry-head">
            <span className="entry-who">You</span>
            <span className="entry-time">{time}</span>
            {onEdit && !clip && <button className="link" onClick={() => onEdit(item)}>edit</button>}
          </div>
          <div className="entry-text">{body}</div>
        </div>
      );
    case 'to':
    case 'from': {
      const long = !clip && isLong(item.text);
      const folded = long && !open;
      return (
        <div className={`entry ${item.kind}${item.is_error ? ' error' : ''}${folded ? ' folded' : ''}`} onClick={() => long && setOpen(!open)}>
          <div className="entry-head">
            <span className="entry-who">{item.kind === 'to' ? 'to' : 'from'} @{item.peer}</span>
            <span className="entry-time">{time}</span>
            {long && <span className="marker">{open ? 'fold' : 'unfold'}</span>}
          </div>
          <div className="entry-text">{body}</div>
        </div>
      );
    }
    case 'tool':
      return (
        <div className="entry tool" title={item.text}>
          ⚒ {item.peer} — {item.text}
        </div>
      );
    case 'result':
      return (
        <div className={`entry result${item.is_error ? ' error' : ''}${open || clip ? '' : ' folded'}`} title={open || clip ? undefined : 'Click to unfold'} onClick={() => setOpen(!open)}>
          <div className="entry-text">↳ {body}</div>
        </div>
      );
    case 'system':
      return <div className="entry system"><div className="entry-text">{body}</div></div>;
    case 'earned':
      return (
        <div className="entry earned" title="Goods this message brought the village">
          + Earned for the village: {item.text}
        </div>
      );
    default:
      return (
        <div className="entry text">
          <div className="entry-head">
            <span className="entry-who">{slug.toUpperCase()}</span>
            <span className="entry-time">{time}</span>
          </div>
          <div className="entry-text">{body}</div>
        </div>
      );
  }
}
