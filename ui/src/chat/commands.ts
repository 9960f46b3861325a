// The composer's slash commands and its palette.

import type { AgentView, TolvetRow } from '../store/types';

export interface Command {
  name: string;
  hint: string;
  description: string;
}

export const TIMES = ['day', 'night', 'clock', 'quick'] as const;

export const COMMANDS: Command[] = [
  { name: '/new-agent', hint: 'name — role', description: 'build a cottage for a new specialist' },
  { name: '/remove', hint: 'name', description: 'pull down a cottage (the plot stays)' },
  { name: '/stop', hint: '', description: 'STOP ALL: cancel every call and tool run' },
  { name: '/budget', hint: '5.00', description: 'set the daily budget' },
  { name: '/raise', hint: '7.50', description: "raise today's budget only" },
  { name: '/session', hint: '', description: 'new session with whoever is selected' },
  { name: '/model', hint: 'model-id', description: "change the selected agent's model" },
  { name: '/tolvet', hint: 'new name', description: 'rename this tolvet' },
  { name: '/found', hint: 'name', description: 'found a new wendle down the road' },
  { name: '/library', hint: '', description: 'open the shared library' },
  { name: '/realm', hint: '', description: 'zoom out to the realm' },
  { name: '/ledger', hint: '', description: "today's spend by agent" },
  { name: '/day', hint: '', description: 'always day' },
  { name: '/night', hint: '', description: 'always night' },
  { name: '/clock', hint: '', description: 'follow the real clock' },
  { name: '/quick', hint: '', description: 'a whole day every four minutes' },
];

export interface PaletteRow {
  key: string;
  label: string;
  description: string;
}

// The rows the palette shows for the composer's text, or none.
export function paletteRows(text: string, agents: AgentView[]): PaletteRow[] {
  if (text.startsWith('/') && !/\s/.test(text)) {
    const typed = text.toLowerCase();
    return COMMANDS.filter((c) => c.name.startsWith(typed)).map((c) => ({
      key: c.name,
      label: c.hint ? `${c.name} ${c.hint}` : c.name,
      description: c.description,
    }));
  }
  const m = /^@([A-Za-z0-9_-]*)$/.exec(text);
  if (m) {
    const typed = m[1].toLowerCase();
    return agents.filter((a) => a.slug.toLowerCase().startsWith(typed)).map((a) => ({
      key: `@${a.slug}`,
      label: `@${a.slug}`,
      description: a.role,
    }));
  }
  return [];
}

// The agent a message beginning with "@name" goes to, found as the engine finds it: the name runs to
// the first white space, case does not matter, and "place/name" reaches another settlement. The
// typed name comes back too, for the refusal when nobody is called that, and the words after it.
export function addressee(line: string, agents: AgentView[], tolvets: TolvetRow[], current: number): { name: string; rest: string; agent?: AgentView } {
  const words = line.trim().replace(/^@+/, '');
  const name = words.split(/\s/)[0] ?? '';
  const rest = words.slice(name.length).trim();
  const wanted = name.toLowerCase();
  const slash = wanted.indexOf('/');
  let town: number | undefined = current;
  let slug = wanted;
  if (slash >= 0) {
    town = tolvets.find((t) => t.name.toLowerCase() === wanted.slice(0, slash))?.id;
    slug = wanted.slice(slash + 1);
  }
  const agent = town === undefined ? undefined : agents.find((a) => a.tolvet_id === town && a.slug.toLowerCase() === slug);
  return { name, rest, agent };
}

// "/new-agent translator — Translates text": words split at white space; a run of hyphens or em
// dashes with white space on both sides also separates words and is dropped.
export function splitNewAgent(arg: string): { name: string; role: string } {
  const words = ` ${arg} `.split(/\s+[-—]+(?=\s)|\s+/).map((w) => w.trim()).filter((w) => w && !/^[-—]+$/.test(w));
  const [name = '', ...rest] = words;
  return { name, role: rest.length ? rest.join(' ') : 'A helper.' };
}

// A money amount typed after a command: a decimal number, with an optional "$".
export function readAmount(arg: string): number | null {
  const text = arg.replace('$', '').trim();
  if (!/^\d+(\.\d+)?$|^\.\d+$/.test(text)) return null;
  return Number(text);
}

export interface CommandContext {
  request(req: Record<string, unknown> & { op: string }): Promise<any>;
  // The selected agent, else the Mayor of the current settlement.
  target(): AgentView | undefined;
  agentsHere(): AgentView[];
  currentTolvet(): number | undefined;
  select(id: number | string | null): void;
  setCamera(mode: 'tolvet' | 'follow' | 'realm'): void;
  toast(text: string): void;
  // Opens the prompt dialog; `onOk` gets the trimmed answer.
  ask(title: string, label: string, value: string, onOk: (text: string) => void): void;
  openPage(key: string): void;
  placeCottage(agentId: number): void;
}

// Runs one command line that begins with "/". Failures show the error's message.
export async function runCommand(line: string, ctx: CommandContext): Promise<void> {
  const [first, ...restWords] = line.trim().split(/\s+/);
  const word = first.toLowerCase();
  const arg = restWords.join(' ').trim();
  const cmd = COMMANDS.find((c) => c.name === word);
  if (!cmd) {
    ctx.toast(`No such command: ${first}`);
    return;
  }
  try {
    switch (cmd.name) {
      case '/new-agent': {
        const { name, role } = splitNewAgent(arg);
        if (!name) {
          ctx.toast('/new-agent translator — Translates text between languages');
          return;
        }
        const answer = await ctx.request({ op: 'create_agent', name, role });
        const id = answer?.agent_id ?? answer?.id;
        if (typeof id === 'number') ctx.placeCottage(id);
        ctx.toast(`Choose where ${name.toUpperCase()}'s cottage will stand.`);
        return;
      }
      case '/remove': {
        const found = ctx.agentsHere().find((a) => a.slug.toLowerCase() === arg.replace(/^@/, '').toLowerCase());
        if (!arg || !found) {
          ctx.toast(`Nobody called ${arg}`);
          return;
        }
        // A dangerous action: nothing is removed until the name is typed again.
        const slug = found.slug;
        ctx.ask(`Pull down ${slug.toUpperCase()}'s cottage?`, 'Type the name to confirm', '', (answer) => {
          if (answer.toLowerCase() !== slug.toLowerCase()) return;
          ctx.request({ op: 'remove_agent', agent_id: found.id, keep: { notes: false, files: false, chats: false } }).then(
            () => ctx.toast('The cottage has been taken down.'),
            (e) => ctx.toast(e instanceof Error ? e.message : String(e)),
          );
        });
        return;
      }
      case '/stop':
        await ctx.request({ op: 'stop_all' });
        return;
      case '/budget':
      case '/raise': {
        const amount = readAmount(arg);
        if (amount == null) {
          ctx.toast(`${cmd.name} ${cmd.hint}`);
          return;
        }
        if (cmd.name === '/budget') {
          await ctx.request({ op: 'save_settings', patch: { daily_budget: amount } });
          ctx.toast('Daily budget set.');
        } else {
          await ctx.request({ op: 'raise_today', amount });
          ctx.toast("Today's purse is fuller.");
        }
        return;
      }
      case '/session': {
        const a = ctx.target();
        if (!a) return;
        await ctx.request({ op: 'new_session', agent_id: a.id });
        ctx.toast(`A fresh page for ${a.slug.toUpperCase()}.`);
        return;
      }
      case '/model': {
        const a = ctx.target();
        if (!a || !arg) return;
        await ctx.request({ op: 'update_agent', agent_id: a.id, model: arg });
        ctx.toast(`${a.slug.toUpperCase()} now thinks with ${arg}.`);
        return;
      }
      case '/tolvet':
        await ctx.request({ op: 'rename_tolvet', tolvet_id: ctx.currentTolvet(), name: arg });
        return;
      case '/found':
        await ctx.request({ op: 'found_tolvet', name: arg });
        ctx.setCamera('realm');
        return;
      case '/library':
        ctx.select('library');
        return;
      case '/realm':
        ctx.setCamera('realm');
        return;
      case '/ledger':
        ctx.openPage('ledger');
        return;
      default: {
        const time = cmd.name.slice(1);
        if ((TIMES as readonly string[]).includes(time)) await ctx.request({ op: 'save_settings', patch: { time_of_day: time } });
      }
    }
  } catch (e) {
    ctx.toast(e instanceof Error ? e.message : String(e));
  }
}
