import { useState } from 'react';
import { currentSession, env, onTheMac, request } from '../client/client';
import { formatStamp, useStore } from '../store/store';
import { errorText } from '../common/errors';
import {
  EMPTY_TEXT,
  MAC_ONLY_TOASTS,
  approvalNeedsStepUp,
  askerName,
  headTitle,
  kindLabel,
  petitionActions,
  shownReason,
  type Petition,
  type PetitionAction,
  type Place,
} from './petitions';
import { PetitionRequest, ShownText } from './PetitionRequest';
import { StepUpDialog } from './StepUpDialog';

// Where this page answers from, read when the panel draws.
export function currentPlace(): Place {
  const device = currentSession().device as { passkey?: unknown } | null;
  return { onMac: onTheMac(), inPhoneApp: env.inPhoneApp, hasPasskey: !!device?.passkey };
}

function PetitionCard({ p, place, onStepUp }: { p: Petition; place: Place; onStepUp: (p: Petition, text: string) => void }) {
  const replyText = useStore((s) => s.replyText);
  const [busy, setBusy] = useState(false);
  const { select, setToast } = useStore.getState();
  const reason = shownReason(p);

  const answer = async (action: 'approve' | 'deny' | 'reply' | 'always') => {
    const text = useStore.getState().replyText;
    if (action === 'approve' && approvalNeedsStepUp(p.kind, place)) {
      onStepUp(p, text);
      return;
    }
    setBusy(true);
    try {
      await request({ op: 'answer', petition_id: p.id, action, text });
      useStore.setState({ replyText: '' });
    } catch (e) {
      setToast(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const press = (a: PetitionAction) => {
    if (a.key === 'mac_only') {
      setToast(MAC_ONLY_TOASTS[p.kind] ?? null);
      return;
    }
    if (a.key === 'sign_in') {
      request({ op: 'account_sign_in', provider: 'claude' }).then(
        () => setToast('Finish signing in to Claude in the Terminal window, then choose Try again.'),
        (e) => setToast(errorText(e)),
      );
      return;
    }
    void answer(a.key);
  };

  return (
    <div className={`petition kind-${p.kind}`} data-petition={p.id} data-kind={p.kind}>
      <div className="petition-head">
        <span className="petition-kind">{kindLabel(p.kind)}</span>
        <span className="petition-time">{formatStamp(p.created_at)}</span>
      </div>
      <div className="petition-who">
        {p.agent ? (
          <button className="link petition-agent" onClick={() => typeof p.agent_id === 'number' && select(p.agent_id)}>{askerName(p)}</button>
        ) : (
          <span>{askerName(p)}</span>
        )}
        {reason && (
          <span className="petition-reason">
            {' · '}
            <ShownText shown={reason} />
          </span>
        )}
      </div>
      <div className="petition-ask"><PetitionRequest p={p} /></div>
      <div className="petition-actions">
        {petitionActions(p, place).map((a) => (
          <button
            key={a.key}
            className={a.tone === 'green' ? 'btn green' : 'btn'}
            title={a.title}
            disabled={busy || (a.needsText === true && !replyText.trim())}
            onClick={() => press(a)}
          >
            {a.label}
          </button>
        ))}
      </div>
    </div>
  );
}

const NONE: Petition[] = [];

export function PetitionsPanel() {
  const petitions = useStore((s) => (s.snap?.petitions as unknown as Petition[] | undefined) ?? NONE);
  const replyText = useStore((s) => s.replyText);
  const [stepUp, setStepUp] = useState<{ p: Petition; text: string } | null>(null);
  const place = currentPlace();
  const stop = () => {
    request({ op: 'stop_all' }).catch((e) => useStore.getState().setToast(errorText(e)));
  };
  return (
    <div className="page petitions-page" data-page="petitions">
      <div className="page-inner">
        <div className="petitions-head">
          <h2 className={petitions.length ? 'petitions-title marked' : 'petitions-title'}>{headTitle(petitions.length)}</h2>
          <button className="btn red stop-all" onClick={stop}>STOP ALL</button>
        </div>
        <label className="reply-line">
          <input
            type="text"
            value={replyText}
            placeholder="A reason, a reply, or an amount"
            onChange={(e) => useStore.setState({ replyText: e.target.value })}
          />
          <span className="reply-caption muted">Reason or reply, then answer</span>
        </label>
        {petitions.length === 0 ? (
          <div className="petitions-empty">{EMPTY_TEXT}</div>
        ) : (
          petitions.map((p) => <PetitionCard key={p.id} p={p} place={place} onStepUp={(pp, text) => setStepUp({ p: pp, text })} />)
        )}
      </div>
      {stepUp && <StepUpDialog petition={stepUp.p} text={stepUp.text} onClose={() => setStepUp(null)} />}
    </div>
  );
}
