// The text of a failure as the page shows it: the engine's sentence unchanged.

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return String(e);
}
