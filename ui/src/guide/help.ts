// The help page's seven cards and their search.

export interface HelpTopic {
  title: string;
  words: string;
  body: string;
  action?: { label: string; run: 'guide' };
}

export const HELP_TOPICS: ReadonlyArray<HelpTopic> = [
  {
    title: 'First day',
    words: 'Mayor first turn hay workshop place project Switch to this',
    body:
      'Start with one real task for the Mayor. Finished work fills the stores. Choose a project in the Shop, place its green preview, then let it rise while you work. The first ten finished turns each day count six times; after that, turns still count once.',
    action: { label: 'Open the full village guide', run: 'guide' },
  },
  {
    title: 'Projects',
    words: 'Shop switch construction materials stores set aside',
    body:
      'Only one construction project is active. Choose Switch to this to set the old one aside: its site clears, progress resets, and the goods already given return to the stores in their crafted form.',
  },
  {
    title: 'Phone & Message Queue',
    words: 'pair Face ID offline queue quiet hours notifications',
    body:
      'Pair the phone from Settings → Phones. Face ID confirms an approval you have already read. When your Mac is away, Message Queue holds messages locally until it returns; edit, reorder or cancel them anytime. Quiet hours silence the bell, not the work.',
  },
  {
    title: 'Friends & trading',
    words: 'visit guestbook gifts Harbour fish shared construction',
    body:
      'Ask before visiting. Hosts approve visits and visitors’ book notes. The Meeting Hall opens trading with friends; a gift asks for nothing back. Fish trade needs a Harbour. Shared construction lets friends contribute while the host keeps the build in hand.',
  },
  {
    title: 'Backups & recovery',
    words: 'export restore cloud backup recovery code restart',
    body:
      'Backups live on the Mac. Before restore, Wendle shows the backup manifest and explains that the current village is kept in backups/. Cloud backup gives a recovery code once: save it somewhere safe before you leave Settings.',
  },
  {
    title: 'Budgets & models',
    words: 'Auto provider cost Savings coins model',
    body:
      'Choose a model per chat, or use Auto within your enabled providers and spending limits. Savings are a receipt for useful work completed cheaply; they never influence routing and never replace project materials.',
  },
  {
    title: 'Connectors & privacy',
    words: 'grants project context snapshot ongoing revoke files memories',
    body:
      'Projects begin separate. Grant connectors and folders to one project by default. Context sharing is either a one-time snapshot or ongoing; revoking stops future access. Attachments are copies until you explicitly share them.',
  },
];

export const NO_LANTERN = 'No lantern found for that yet. Try a shorter word.';

// The cards a query shows: all for an empty query, else those whose title, words and body hold it.
export function helpMatches(query: string, topics: ReadonlyArray<HelpTopic> = HELP_TOPICS): HelpTopic[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...topics];
  return topics.filter((t) => [t.title, t.words, t.body].join(' ').toLowerCase().includes(q));
}
