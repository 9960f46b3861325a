import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { env, shellInvoke } from '../client/client';
import { session } from '../client/storage';
import { useStore } from '../store/store';
import { AppShell } from './AppShell';
import { ErrorScreen } from './ErrorScreen';
import { LINK, OPEN, TYPE, send } from '../common/events';
import { hasMeetingHall, isTradeLink } from './links';
import { portraitKind } from '../village/capture/portrait';

const DEMO_DONE = 'tolvet-demo-done';
const DEMO_DEFAULT = 'Write a 200-word post about the Bevy engine';

function registerWorker(): void {
  if (env.inDesktopWindow || env.inPhoneApp) return;
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return;
  navigator.serviceWorker.register('/sw.js').catch((e) => console.warn('service worker', e));
}

// Phone app: notification taps open panels, and links that opened the app reach the trade panel.
function watchPhoneApp(): void {
  if (!env.inPhoneApp) return;
  void import('../shell/event').then(async (ev) => {
    await ev.listen('plugin:tolvet-push:open', (payload) => {
      const url = String((payload as { url?: string } | null)?.url ?? '/?panel=petitions');
      let panel = 'petitions';
      try {
        panel = new URL(url, window.location.origin).searchParams.get('panel') || 'petitions';
      } catch {
        /* a url that does not parse opens the petitions */
      }
      send(OPEN, panel);
    }).catch(() => {});
    await ev.listen('tolvet-link', (payload) => {
      shellInvoke('take_link').then((link) => send(LINK, link ?? payload), () => send(LINK, payload));
    }).catch(() => {});
  });
  const stop = useStore.subscribe((s) => {
    if (!s.snap) return;
    stop();
    shellInvoke('take_link').then((link) => {
      if (typeof link === 'string' && link) send(LINK, link);
    }, () => {});
  });
}

// Effects that run once the first snapshot is there: the demonstration prompt, the focus
// parameter and incoming trade links.
export function StartupEffects() {
  const ready = useStore((s) => s.snap != null);
  useEffect(() => {
    if (!ready) return;
    const params = new URLSearchParams(window.location.search);
    const timers: Array<ReturnType<typeof setTimeout>> = [];
    void (async () => {
      const fromAddress = params.get('demo');
      let text = fromAddress;
      if (text == null) {
        const fromProgram = await shellInvoke('demo_prompt').catch(() => null);
        text = typeof fromProgram === 'string' ? fromProgram : null;
      }
      void shellInvoke('ui_log', { msg: `demo prompt: ${text || '(none)'}` }).catch(() => {});
      if (!text || session.get(DEMO_DONE)) return;
      session.set(DEMO_DONE, '1');
      const prompt = text === '1' ? DEMO_DEFAULT : text;
      // A prompt from the address only fills the composer: nothing is sent on the human's behalf.
      timers.push(setTimeout(() => send(TYPE, { text: prompt, send: fromAddress == null }), 2500));
    })();
    const focus = params.get('focus');
    if (focus) {
      timers.push(setTimeout(() => {
        const { snap, select } = useStore.getState();
        const agent = snap?.agents.find((a) => a.tolvet_id === snap.current_tolvet && a.slug === focus);
        if (agent) select(agent.id);
      }, 800));
    }
    return () => timers.forEach(clearTimeout);
  }, [ready]);

  useEffect(() => {
    const onLink = (e: Event) => {
      const link = String((e as CustomEvent).detail ?? '');
      if (!isTradeLink(link)) return;
      const { snap, setToast } = useStore.getState();
      if (!snap) return;
      if (!hasMeetingHall(snap)) {
        setToast('Someone sent you a trade. Trading opens once your Meeting Hall stands: build it from the shop.');
        return;
      }
      send(OPEN, 'village');
      useStore.setState({ pendingLink: link });
    };
    window.addEventListener(LINK, onLink);
    return () => window.removeEventListener(LINK, onLink);
  }, []);
  return null;
}

export function start(): void {
  const root = document.getElementById('root');
  if (!root) return;
  const portrait = portraitKind(window.location.search);
  if (portrait != null) {
    // A portrait of one thing: no store, no connection, only its own module.
    void import('../village/scene/Portrait').then(({ default: PortraitView }) => createRoot(root).render(<PortraitView kind={portrait} />));
    return;
  }
  void useStore.getState().init();
  registerWorker();
  watchPhoneApp();
  createRoot(root).render(
    <StrictMode>
      <ErrorScreen>
        <StartupEffects />
        <AppShell />
      </ErrorScreen>
    </StrictMode>,
  );
}
