import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';

// A scrolling list that draws only the rows near the visible window, so a chat of thousands of
// entries stays smooth. Row heights are measured as rows are drawn; unmeasured rows count as
// `estimate` pixels.

export interface VirtualListHandle {
  scrollToBottom(): void;
}

interface Props<T> {
  items: T[];
  keyOf(item: T): string;
  render(item: T): ReactNode;
  estimate?: number;
  overscan?: number;
  className?: string;
  footer?: ReactNode;
}

// First index whose bottom edge lies below `y`.
export function firstVisible(offsets: number[], y: number): number {
  let lo = 0;
  let hi = Math.max(0, offsets.length - 2);
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function Row({ rowKey, observer, children }: { rowKey: string; observer: ResizeObserver; children: ReactNode }) {
  const el = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const node = el.current;
    if (!node) return;
    observer.observe(node);
    return () => observer.unobserve(node);
  }, [observer]);
  return <div ref={el} data-key={rowKey}>{children}</div>;
}

function VirtualListInner<T>({ items, keyOf, render, estimate = 64, overscan = 600, className, footer }: Props<T>, ref: React.Ref<VirtualListHandle>) {
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [view, setView] = useState({ top: 0, height: 800 });
  const [version, setVersion] = useState(0);
  const pinned = useRef(true);
  // Measures drawn rows; a row stops being watched when it leaves the window.
  const [observer] = useState(() => new ResizeObserver((entries) => {
    let changed = false;
    for (const entry of entries) {
      const key = (entry.target as HTMLElement).dataset.key;
      if (!key) continue;
      const h = (entry.target as HTMLElement).offsetHeight;
      if (h && heights.current.get(key) !== h) {
        heights.current.set(key, h);
        changed = true;
      }
    }
    if (changed) setVersion((v) => v + 1);
  }));
  const footerBox = useRef<HTMLDivElement>(null);

  const offsets = useMemo(() => {
    const out = new Array<number>(items.length + 1);
    out[0] = 0;
    for (let i = 0; i < items.length; i++) out[i + 1] = out[i] + (heights.current.get(keyOf(items[i])) ?? estimate);
    return out;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items, version, estimate]);
  const total = offsets[items.length];

  const scrollToBottom = useCallback(() => {
    const el = box.current;
    if (!el) return;
    pinned.current = true;
    el.scrollTop = el.scrollHeight;
    setView({ top: el.scrollTop, height: el.clientHeight });
  }, []);
  useImperativeHandle(ref, () => ({ scrollToBottom }), [scrollToBottom]);

  useEffect(() => {
    // Text streaming in below the rows keeps the end in view too.
    const tail = new ResizeObserver(() => {
      const el = box.current;
      if (el && pinned.current) el.scrollTop = el.scrollHeight;
    });
    if (footerBox.current) tail.observe(footerBox.current);
    return () => {
      observer.disconnect();
      tail.disconnect();
    };
  }, [observer]);

  // Keeps the end in view while the reader is at the end and rows grow.
  useLayoutEffect(() => {
    const el = box.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  }, [total]);

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
    setView({ top: el.scrollTop, height: el.clientHeight });
  };

  const start = items.length ? firstVisible(offsets, Math.max(0, view.top - overscan)) : 0;
  let end = start;
  const limit = view.top + view.height + overscan;
  while (end < items.length && offsets[end] < limit) end++;

  return (
    <div className={className} ref={box} onScroll={onScroll}>
      <div style={{ height: offsets[start] }} />
      {items.slice(start, end).map((item) => {
        const key = keyOf(item);
        return (
          <Row key={key} rowKey={key} observer={observer}>
            {render(item)}
          </Row>
        );
      })}
      <div style={{ height: total - offsets[end] }} />
      <div ref={footerBox}>{footer}</div>
    </div>
  );
}

export const VirtualList = forwardRef(VirtualListInner) as <T>(
  props: Props<T> & { ref?: React.Ref<VirtualListHandle> },
) => ReturnType<typeof VirtualListInner>;
