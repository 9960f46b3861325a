// Browser storage behind guards: a storage that throws counts as empty, a failed write is ignored.

export interface SafeStorage {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export function guarded(pick: () => Storage | undefined | null): SafeStorage {
  return {
    get(key) {
      try {
        return pick()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        pick()?.setItem(key, value);
      } catch {
        /* a full or refused storage keeps nothing */
      }
    },
    remove(key) {
      try {
        pick()?.removeItem(key);
      } catch {
        /* ignored like a failed write */
      }
    },
  };
}

export const local = guarded(() => (typeof window !== 'undefined' ? window.localStorage : undefined));
export const session = guarded(() => (typeof window !== 'undefined' ? window.sessionStorage : undefined));
