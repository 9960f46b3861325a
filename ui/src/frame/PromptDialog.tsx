import { useEffect, useRef, useState } from 'react';
import { useStore } from '../store/store';

// The one-line prompt dialog that the store's `ask` opens.
export function PromptDialog() {
  const modal = useStore((s) => s.modal);
  const [text, setText] = useState(modal?.value ?? '');
  // The text is the new prompt's from its first frame: set in an effect, the dialog would show the
  // last prompt's text for a frame, and "Very well" clicked then would send it.
  const [shownFor, setShownFor] = useState(modal);
  if (modal !== shownFor) {
    setShownFor(modal);
    setText(modal?.value ?? '');
  }
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (modal) setTimeout(() => input.current?.focus(), 0);
  }, [modal]);

  if (!modal) return null;
  const close = () => useStore.setState({ modal: null });
  const ok = () => {
    close();
    modal.onOk(text.trim());
  };
  return (
    <div className="veil" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div className="modal" role="dialog" aria-label={modal.title}>
        <div className="modal-title">{modal.title}</div>
        <label className="modal-label">
          {modal.label}
          <input
            ref={input}
            type="text"
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                ok();
              } else if (e.key === 'Escape') {
                e.preventDefault();
                close();
              }
            }}
          />
        </label>
        <div className="modal-actions">
          <button className="btn ghost" onClick={close}>Cancel</button>
          <button className="btn" onClick={ok}>Very well</button>
        </div>
      </div>
    </div>
  );
}
