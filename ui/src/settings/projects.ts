// Project context: the texts of the field and the lines it builds from the engine's answers.

export interface ProjectInfo {
  id: number;
  name: string;
}

export interface ProjectConversation {
  id: number;
  title?: string | null;
  [k: string]: unknown;
}

export interface ShareInfo {
  id: number;
  from_name: string;
  to_name: string;
  mode: string;
  labels: string[];
  revoked_at: string | null;
  [k: string]: unknown;
}

export const PROJECT_TEXTS = {
  note: 'Projects stay private unless you share selected conversations. A snapshot is copied now; ongoing access stays current until revoked.',
  created: 'Project created. Start a chat in it from an agent\'s chat: new chat in…',
  noChats: 'No lasting conversations in this project yet.',
  sharedCopy: 'A copy was shared.',
  sharedOngoing: 'Ongoing access was shared.',
  revoked: 'Future access revoked. Chats that already used it keep what they saw.',
};

export function conversationTitle(c: ProjectConversation): string {
  return c.title ? c.title : `Conversation ${c.id}`;
}

// "Garden → Kitchen · snapshot · Beans, Chat with @mayor", with " · revoked" once revoked.
export function shareLine(s: ShareInfo): string {
  const labels = Array.isArray(s.labels) ? s.labels.join(', ') : '';
  return `${s.from_name} → ${s.to_name} · ${s.mode} · ${labels}${s.revoked_at ? ' · revoked' : ''}`;
}
