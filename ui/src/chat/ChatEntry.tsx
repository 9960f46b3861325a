import { useState } from 'react';
import { formatClock } from '../store/format';
import type { ChatItem } from '../store/types';

const FOLD_CHARS = 420;
const FOLD_LINES = 6;

// Whether a message between agents is long enough to fold.
export function isLong(text: string): boolean {
  return text.length > FOLD_CHARS || text.split('\n').length > FOLD_LINES;
}

// The stored message's id: the part of the item's id before the first ":".
export function messageIdOf(itemId: string): number {
  return Number(itemId.split(':')[0]);
}

export function ChatEntry({ item, slug, onEdit }: { item: ChatItem; slug: string; onEdit?: (item: ChatItem) => void }) {
  const [open, setOpen] = useState(false);
  const time = item.at ? formatClock(item.at) : '';
  switch (item.kind) {
    case 'human':
      return (
        <div className="entry human">
          <div className="entry-head">
            <span className="entry-who">You</span>
            <span className="entry-time">{time}</span>
            {onEdit && <button className="link" onClick={() => onEdit(item)}>edit</button>}
          </div>
          <div className="entry-text">{item.text}</div>
        </div>
      );
    case 'to':
    case 'from': {
      const long = isLong(item.text);
      const folded = long && !open;
      return (
        <div className={`entry ${item.kind}${item.is_error ? ' error' : ''}${folded ? ' folded' : ''}`} onClick={() => long && setOpen(!open)}>
          <div className="entry-head">
            <span className="entry-who">{item.kind === 'to' ? 'to' : 'from'} @{item.peer}</span>
            <span className="entry-time">{time}</span>
            {long && <span className="marker">{open ? 'fold' : 'unfold'}</span>}
          </div>
          <div className="entry-text">{item.text}</div>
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
        <div className={`entry result${item.is_error ? ' error' : ''}${open ? '' : ' folded'}`} title={open ? undefined : 'Click to unfold'} onClick={() => setOpen(!open)}>
          <div className="entry-text">↳ {item.text}</div>
        </div>
      );
    case 'system':
      return <div className="entry system"><div className="entry-text">{item.text}</div></div>;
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
          <div className="entry-text">{item.text}</div>
        </div>
      );
  }
}
