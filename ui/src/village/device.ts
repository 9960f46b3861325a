// A small device: a window under 700 pixels wide, or a phone or tablet browser. Decided once.

export function isSmallDevice(width: number, userAgent: string): boolean {
  return width < 700 || /iPhone|iPad|Android/.test(userAgent);
}

export const SMALL_DEVICE =
  typeof window !== 'undefined' ? isSmallDevice(window.innerWidth, navigator.userAgent) : false;
