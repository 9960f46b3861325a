import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { request } from '../client/client';
import { errorText } from '../common/errors';
import { useStore } from '../store/store';
import { NOTED, type Leaving } from './settings';

const toast = (text: string) => useStore.getState().setToast(text);

// Sends one member of the settings patch; the toast is `done` on success, the error's message otherwise.
export async function save(patch: Record<string, unknown>, done: string = NOTED): Promise<boolean> {
  try {
    await request({ op: 'save_settings', patch });
    toast(done);
    return true;
  } catch (e) {
    toast(errorText(e));
    return false;
  }
}

// A text field refilled whenever its setting changes, and sent when it is left.
// The field's text follows the stored value, except while the person is typing in it: a snapshot
// that arrives then (the answer to an earlier save, say) leaves their text alone.
// The field's text, the setter for what the person types, `leave`, which follows the stored value
// again from then on (showing `shown` at once when given), and `fallBack`, which shows `shown` unless
// the person has begun typing again (for a refused save, whose answer comes after the field was left).
function useSettingText(value: string): [string, (v: string) => void, (shown?: string) => void, (shown: string) => void] {
  const [text, setText] = useState(value);
  const typing = useRef(false);
  useEffect(() => {
    if (!typing.current) setText(value);
  }, [value]);
  const type = useCallback((v: string) => {
    typing.current = true;
    setText(v);
  }, []);
  const leave = useCallback((shown?: string) => {
    typing.current = false;
    if (shown !== undefined) setText(shown);
  }, []);
  const fallBack = useCallback((shown: string) => {
    if (!typing.current) setText(shown);
  }, []);
  return [text, type, leave, fallBack];
}

// Enter takes or refuses a field's text just as leaving the field does, by leaving it.
function blurOnEnter(e: React.KeyboardEvent<HTMLInputElement>) {
  if (e.key === 'Enter') e.currentTarget.blur();
}

// A setting typed into a field and taken when the field is left, by Enter or otherwise. The field shows
// the stored value as `show` writes it, except while the person types. On leaving, `leaving` reads the
// text against the value the field knows as stored: nothing to send shows it again; a refusal is said
// and it is shown; a value is sent as `member` of the settings patch, and when the engine refuses it
// the stored value comes back (unless the person has begun typing again). A value the engine took
// counts as stored from its answer on, until the stored value changes: the snapshot that carries it
// may come later, and leaving the field meanwhile compares with what was taken.
export function TypedSetting<T>({
  member,
  label,
  stored,
  show,
  leaving,
  note,
  placeholder,
  inputMode,
  spellCheck,
}: {
  member: string;
  label: ReactNode;
  stored: T;
  show: (value: T) => string;
  leaving: (text: string, current: T) => Leaving;
  note: ReactNode;
  placeholder?: string;
  inputMode?: 'decimal';
  spellCheck?: boolean;
}) {
  const [taken, setTaken] = useState<{ value: T } | null>(null);
  useEffect(() => setTaken(null), [stored]);
  const current = taken ? taken.value : stored;
  const shown = show(current);
  const [text, setText, leave, fallBack] = useSettingText(shown);
  const shownNow = useRef(shown);
  shownNow.current = shown;
  const storedNow = useRef(stored);
  storedNow.current = stored;
  const onBlur = () => {
    const read = leaving(text, current);
    if (read === null || 'refusal' in read) {
      leave(shownNow.current);
      if (read) toast(read.refusal);
      return;
    }
    leave();
    const before = stored;
    void save({ [member]: read.send }, read.done).then((ok) => {
      // Taken, unless the stored value has already changed since (its snapshot came first).
      if (ok && Object.is(storedNow.current, before)) setTaken({ value: read.send as T });
      else fallBack(shownNow.current);
    });
  };
  return (
    <label className="set-label" data-field={member}>
      {label}
      <input
        type="text"
        inputMode={inputMode}
        placeholder={placeholder}
        spellCheck={spellCheck}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={blurOnEnter}
        onBlur={onBlur}
      />
      <span className="set-note">{note}</span>
    </label>
  );
}
