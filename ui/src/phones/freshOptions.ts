// The options of a Face ID ceremony (setting up a passkey, or confirming one approval with it).
// Their challenges expire, so they are fetched when the view shows and again every
// OPTIONS_EVERY_MS while it stays, and each set is taken for one attempt only.

import { useCallback, useEffect, useRef, useState } from 'react';

export const OPTIONS_EVERY_MS = 90_000;

export interface FreshHandlers {
  // A fetch succeeded (not called for a quiet one).
  fresh?: () => void;
  // A fetch failed: the options are gone until the next one.
  failed: (e: unknown) => void;
}

// `load` should keep its identity between renders (useCallback): a new one starts over. `alive` is
// false once the view is gone, when nothing may be set any more.
export function useFreshOptions<T>(load: () => Promise<T>, handlers: FreshHandlers) {
  const [options, setOptions] = useState<T | null>(null);
  const alive = useRef(true);
  const on = useRef(handlers);
  on.current = handlers;

  // `quiet`: the fetch right after a failed attempt leaves that attempt's error showing.
  const refetch = useCallback(async (quiet = false) => {
    try {
      const fresh = await load();
      if (!alive.current) return;
      setOptions(fresh);
      if (!quiet) on.current.fresh?.();
    } catch (e) {
      if (!alive.current) return;
      setOptions(null);
      on.current.failed(e);
    }
  }, [load]);

  useEffect(() => {
    alive.current = true;
    void refetch();
    const timer = setInterval(() => void refetch(), OPTIONS_EVERY_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [refetch]);

  // The options for one attempt; they are not offered again.
  const take = (): T | null => {
    const use = options;
    setOptions(null);
    return use;
  };

  return { options, take, refetch, alive };
}
