// Named window events through which views talk to each other.

export const OPEN = 'tolvet-open';
export const LINK = 'tolvet-link';
export const TYPE = 'tolvet-type';
export const CHECK_UPDATE = 'wendle-check-update';
export const NEW_AGENT = 'tolvet-new-agent';
export const PLACE_COTTAGE = 'wendle-place-cottage';
export const PLACE_CONSTRUCTION = 'wendle-place-construction';
export const MOVE_PLACEMENT = 'wendle-move-placement';
export const PLACE_EXISTING = 'wendle-place-existing';
// Every event that starts placing something; each first opens the village view.
export const PLACEMENT_EVENTS = [PLACE_COTTAGE, PLACE_CONSTRUCTION, MOVE_PLACEMENT, PLACE_EXISTING];
export const PROJECTS = 'wendle-projects';
// Files were attached to a message for an agent (detail: the agent's id).
export const ATTACHED = 'tolvet-attached';
export const TERMINAL_AGENT = 'wendle-terminal-agent';

export function send(name: string, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

// The agent the terminal page was asked to show and has not shown yet. The page loads on first use,
// so it may mount only after TERMINAL_AGENT was sent: it then starts with this agent, and clears it
// once shown.
let terminalAgent: number | null = null;

export function showInTerminal(agentId: number): void {
  terminalAgent = agentId;
  send(TERMINAL_AGENT, agentId);
}

export const pendingTerminalAgent = (): number | null => terminalAgent;

export function clearTerminalAgent(): void {
  terminalAgent = null;
}

// What the composer is asked to type: from the desktop program's demonstration prompt it is sent
// when typed; from the page address it only fills the field and waits for the human.
export interface TypeRequest {
  text: string;
  send: boolean;
}

export function readTypeRequest(detail: unknown): TypeRequest | null {
  if (typeof detail === 'string') return detail ? { text: detail, send: true } : null;
  if (detail && typeof detail === 'object' && typeof (detail as TypeRequest).text === 'string') {
    const d = detail as TypeRequest;
    return d.text ? { text: d.text, send: d.send === true } : null;
  }
  return null;
}
