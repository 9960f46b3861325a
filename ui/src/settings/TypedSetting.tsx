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
// `shown`, the stored value as the field writes it, except while the person types. On leaving,
// `leaving` reads the text: nothing to send shows the stored value again; a refusal is said and the
// stored value shown; a value is sent as `member` of the settings patch, and when the engine refuses
// it the stored value comes back (unless the person has begun typing again).
export function TypedSetting({
  member,
  label,
  shown,
  leaving,
  note,
  placeholder,
  inputMode,
  spellCheck,
}: {
  member: string;
  label: ReactNode;
  shown: string;
  leaving: (text: string) => Leaving;
  note: ReactNode;
  placeholder?: string;
  inputMode?: 'decimal';
  spellCheck?: boolean;
}) {
  const [text, setText, leave, fallBack] = useSettingText(shown);
  const shownNow = useRef(shown);
  shownNow.current = shown;
  const onBlur = () => {
    const read = leaving(text);
    if (read === null || 'refusal' in read) {
      leave(shownNow.current);
      if (read) toast(read.refusal);
      return;
    }
    leave();
    void save({ [member]: read.send }, read.done).then((ok) => {
      if (!ok) fallBack(shownNow.current);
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
