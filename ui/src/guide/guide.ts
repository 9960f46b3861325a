// Opening and closing the village guide, and opening the help page. The short guide opens once per
// browser profile; every way of closing the guide marks it seen.

import { useEffect } from 'react';
import { onTheMac } from '../client/client';
import { local } from '../client/storage';
import { useStore } from '../store/store';
import { CONNECT_DISMISSED_KEY, needsAi } from '../connect/connect';
import { OPEN, TYPE, send } from '../common/events';

export const GUIDE_SEEN_KEY = 'wendle-tutorial-seen';
export const DEMO_PROMPT = 'Help me plan a gentle first week for my village.';

export function guideSeen(): boolean {
  return local.get(GUIDE_SEEN_KEY) === '1';
}

export function openQuickGuide(): void {
  if (guideSeen()) return;
  useStore.setState({ tutorialOpen: true, tutorialShort: true });
}

export function openVillageGuide(): void {
  useStore.setState({ tutorialOpen: true, tutorialShort: false });
}

export function closeGuide(): void {
  local.set(GUIDE_SEEN_KEY, '1');
  useStore.setState({ tutorialOpen: false });
}

export function openHelp(): void {
  send(OPEN, 'help');
}

const COMPOSER = '.composer [aria-label="Message"]';

// Puts the demo prompt in the Mayor's composer; it waits there for the human to send it. Where no
// composer shows (the help page), the chat opens first and the prompt follows once it is there.
export function typeDemoPrompt(): void {
  const type = () => send(TYPE, { text: DEMO_PROMPT, send: false });
  if (document.querySelector(COMPOSER)) {
    type();
    return;
  }
  send(OPEN, 'chat');
  let frames = 0;
  const wait = () => {
    frames += 1;
    // One more frame after it shows, so that its listener is in place.
    if (document.querySelector(COMPOSER) && frames > 1) type();
    else if (frames < 120) requestAnimationFrame(wait);
  };
  requestAnimationFrame(wait);
}

// The Connect an AI screen shows on the Mac while the Mayor has no AI and it was not dismissed.
export function connectScreenShowing(): boolean {
  const snap = useStore.getState().snap;
  return onTheMac() && needsAi(snap) && local.get(CONNECT_DISMISSED_KEY) !== '1';
}

// Opens the short guide once a snapshot is there and the Connect an AI screen is not in the way.
export function useQuickGuide(): void {
  const ready = useStore((s) => s.snap != null);
  const snap = useStore((s) => s.snap);
  useEffect(() => {
    if (!ready || guideSeen() || useStore.getState().tutorialOpen) return;
    if (connectScreenShowing()) return;
    openQuickGuide();
  }, [ready, snap]);
}
