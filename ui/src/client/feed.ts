// A small emitter: `emit` one value, `on` adds a listener and answers its remover.

export interface Feed<T> {
  emit(value: T): void;
  on(listener: (value: T) => void): () => void;
}

export function feed<T>(): Feed<T> {
  const listeners = new Set<(value: T) => void>();
  return {
    emit(value) {
      for (const l of [...listeners]) l(value);
    },
    on(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
