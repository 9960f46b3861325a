import { useState } from 'react';
import { onTheMac } from '../client/client';
import { local } from '../client/storage';
import { useStore } from '../store/store';
import { AccountSignIn } from './AccountSignIn';
import { CONNECT_DISMISSED_KEY, needsAi } from './connect';
import { OPEN, send } from '../common/events';
import { openQuickGuide } from '../guide/guide';

// Asks the human on the Mac to connect an AI while the Mayor has none it can think with.
export function ConnectScreen() {
  const snap = useStore((s) => s.snap);
  const [dismissed, setDismissed] = useState(() => local.get(CONNECT_DISMISSED_KEY) === '1');
  if (dismissed || !snap || !onTheMac() || !needsAi(snap)) return null;
  const notNow = () => {
    local.set(CONNECT_DISMISSED_KEY, '1');
    setDismissed(true);
    openQuickGuide();
  };
  return (
    <div className="connect-layer" role="dialog" aria-label="Connect an AI">
      <div className="connect-card">
        <div className="connect-title">CONNECT AN AI</div>
        <p>
          Wendle's agents think with an AI you already use. Sign in with your Claude or ChatGPT plan and there's nothing
          extra to pay: Wendle sets up what it needs, then your browser opens to sign in.
        </p>
        <div className="connect-choices">
          <AccountSignIn provider="claude" name="Claude" />
          <AccountSignIn provider="chatgpt" name="ChatGPT" />
        </div>
        <p className="connect-small">
          Gemini, an API key or a model on this Mac?{' '}
          <button className="link" onClick={() => {
            send(OPEN, 'settings');
            notNow();
          }}>Settings → Accounts</button>
          . Until an AI is connected, the Mayor can only give scripted practice replies.
        </p>
        <div className="connect-foot">
          <button className="link" onClick={notNow}>Not now</button>
        </div>
      </div>
    </div>
  );
}
