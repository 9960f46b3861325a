import { MAKER_SITE } from '../client/maker';
import type { Snapshot } from '../store/types';

// Whether a link is one of the maker's trade links.
export function isTradeLink(link: string): boolean {
  try {
    const url = new URL(link);
    return url.origin === new URL(MAKER_SITE).origin && url.pathname.startsWith('/t');
  } catch {
    return false;
  }
}

export function hasMeetingHall(snap: Snapshot): boolean {
  return (snap.built ?? []).some((b) => b.tolvet_id === snap.current_tolvet && b.kind === 'meeting_hall' && b.level >= 1);
}
