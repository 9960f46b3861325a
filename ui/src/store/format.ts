// The page's shared display formats for money, counts, times and dates.

export function formatDollars(amount: number, decimals = 2): string {
  return `$${Number(amount || 0).toFixed(decimals)}`;
}

export function formatCount(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${Math.round(n / 1_000)}k`;
  return String(n);
}

function toDate(t: string | number | Date): Date {
  return t instanceof Date ? t : new Date(t);
}

export function formatClock(t: string | number | Date): string {
  return toDate(t).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

export function formatStamp(t: string | number | Date, now: Date = new Date()): string {
  const d = toDate(t);
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    return formatClock(d);
  }
  return `${d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' })} ${formatClock(d)}`;
}
