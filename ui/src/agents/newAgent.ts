// Building a new agent from the New agent dialog: its slug, the own-key offer, and the build itself.

export const KEY_PROVIDERS: Record<string, { name: string; placeholder: string }> = {
  anthropic: { name: 'Anthropic', placeholder: 'sk-ant-…' },
  openai: { name: 'OpenAI', placeholder: 'sk-…' },
};

// The agent's name as the engine keeps it: lower case letters, digits and single dashes.
export function slugOf(name: string): string {
  return name
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9-]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

// The provider whose own key the dialog may offer for a model, or null.
export function keyProviderFor(models: Array<{ id: string; provider: string }>, modelId: string): string | null {
  const provider = models.find((m) => m.id === modelId)?.provider;
  return provider && Object.prototype.hasOwnProperty.call(KEY_PROVIDERS, provider) ? provider : null;
}

export interface BuildInput {
  name: string;
  role: string;
  model: string;
  // The provider of an own key, when the box is offered and checked.
  keyProvider: string | null;
  key: string;
}

export interface BuildContext {
  request(req: Record<string, unknown> & { op: string }): Promise<any>;
  toast(text: string): void;
  select(agentId: number): void;
  placeCottage(agentId: number): void;
}

// Builds the agent; answers whether the dialog should close. The cottage placement starts for
// every agent that was built, also when its own key was refused, so none is left without a spot.
export async function buildAgent(input: BuildInput, ctx: BuildContext): Promise<boolean> {
  const slug = slugOf(input.name);
  if (!slug) {
    ctx.toast('Give the new agent a name.');
    return false;
  }
  let agentId: number;
  try {
    const answer = await ctx.request({ op: 'create_agent', name: slug, role: input.role.trim() || 'A helper.', model: input.model });
    agentId = Number(answer?.agent_id);
  } catch (e) {
    ctx.toast(e instanceof Error ? e.message : String(e));
    return false;
  }
  const key = input.key.trim();
  let keyFailure: string | null = null;
  if (input.keyProvider && key) {
    try {
      await ctx.request({ op: 'agent_key', agent_id: agentId, provider: input.keyProvider, key });
    } catch (e) {
      keyFailure = e instanceof Error ? e.message : String(e);
    }
  }
  ctx.placeCottage(agentId);
  ctx.toast(
    keyFailure === null
      ? `Choose where ${slug.toUpperCase()}'s cottage will stand.`
      : `${slug.toUpperCase()} is built, but its key didn't work: ${keyFailure}. It uses the shared key for now.`,
  );
  ctx.select(agentId);
  return true;
}
