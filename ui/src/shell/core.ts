// The page side of the webview shell's commands, loaded on demand.
// The shell puts its internals on the window before the page runs: `invoke(command, args)`
// answers a promise of the command's JSON value, or rejects with its error text.

export interface ShellInternals {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): (() => void) | Promise<() => void>;
}

export function internals(): ShellInternals {
  const shell = (window as unknown as { __TOLVET_SHELL__?: ShellInternals }).__TOLVET_SHELL__;
  if (!shell) throw new Error('not running in the desktop program');
  return shell;
}

export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return internals().invoke(cmd, args);
}
