import { useCallback, useState } from 'react';
import { request } from '../client/client';
import { faceIdErrorText, needsSettings, stepUpAssertion, type StepUpOptions } from '../client/faceid';
import { useStore } from '../store/store';
import { errorText } from '../common/errors';
import { OPEN, send } from '../common/events';
import { useFreshOptions } from '../phones/freshOptions';
import { CommandFolder, PetitionRequest, RefusedPaths, ShownText } from './PetitionRequest';
import { budgetRaiseLine, commandText, sandboxStepUpLead, shownReason, stepUpSuccessToast, stepUpTitle, type Petition } from './petitions';

function Body({ p, text }: { p: Petition; text: string }) {
  if (p.kind === 'web_after_read' || p.kind === 'connector_write') return <PetitionRequest p={p} />;
  if (p.kind === 'budget') {
    return (
      <div className="petition-text">
        {p.ask}
        <br />
        {budgetRaiseLine(text)}
      </div>
    );
  }
  const reason = shownReason(p);
  return (
    <>
      <div className="petition-text">{sandboxStepUpLead(p)}</div>
      <pre className="petition-block mono">{commandText(p)}</pre>
      <CommandFolder p={p} />
      <RefusedPaths p={p} />
      {reason && (
        <div className="petition-text">
          <ShownText shown={reason} />
        </div>
      )}
      {text.trim() && <div className="petition-text">Reason: {text}</div>}
    </>
  );
}

// Confirms one approval from a phone with Face ID. The petition and the reply text are fixed when
// it opens; each set of options is used once.
export function StepUpDialog({ petition, text, onClose }: { petition: Petition; text: string; onClose: () => void }) {
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const load = useCallback(
    () => request<StepUpOptions>({ op: 'step_up_options', petition_id: petition.id, action: 'approve', text }),
    [petition.id, text],
  );
  const { options, take, refetch, alive } = useFreshOptions(load, {
    fresh: () => setError(null),
    failed: (e) => setError(errorText(e)),
  });

  const confirm = async () => {
    if (!options || confirming) return;
    const use = take()!;
    setConfirming(true);
    try {
      const proof = await stepUpAssertion(use);
      await request({ op: 'answer', petition_id: petition.id, action: 'approve', text, step_up: proof });
      useStore.setState({ replyText: '' });
      useStore.getState().setToast(stepUpSuccessToast(petition.kind));
      onClose();
    } catch (e) {
      if (!alive.current) return;
      setError(faceIdErrorText(e));
      // The fresh options leave this error showing.
      void refetch(true);
    } finally {
      if (alive.current) setConfirming(false);
    }
  };

  const toSettings = needsSettings(error);
  return (
    <div className="veil" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal step-up" role="dialog" aria-label={stepUpTitle(petition)}>
        <div className="modal-title">{stepUpTitle(petition)}</div>
        <Body p={petition} text={text} />
        {error && <div className="step-up-error red">{error}</div>}
        <div className="modal-actions">
          <button className="btn ghost" onClick={onClose}>Cancel</button>
          {toSettings ? (
            <button className="btn" onClick={() => {
              onClose();
              send(OPEN, 'settings');
            }}>Settings</button>
          ) : (
            <button className="btn green" disabled={!options || confirming} onClick={() => void confirm()}>Confirm with Face ID</button>
          )}
        </div>
      </div>
    </div>
  );
}
