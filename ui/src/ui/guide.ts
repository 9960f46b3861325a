// The short village guide opens once for a new user; the guide's own view draws it from the store.

import { local } from '../client/storage';
import { useStore } from '../store/store';

export const GUIDE_SEEN_KEY = 'wendle-tutorial-seen';

export function openQuickGuide(): void {
  if (local.get(GUIDE_SEEN_KEY) === '1') return;
  useStore.setState({ tutorialOpen: true, tutorialShort: true });
}
