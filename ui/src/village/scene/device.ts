// A small device: a window under 700 pixels wide, or a phone or tablet browser. Decided once.

export function isSmallDevice(width: number, userAgent: string): boolean {
  return width < 700 || /iPhone|iPad|Android/.test(userAgent);
}

export const SMALL_DEVICE =
  typeof window !== 'undefined' ? isSmallDevice(window.innerWidth, navigator.userAgent) : false;

// A renderer that draws on the processor (SwiftShader, Mesa's llvmpipe) instead of a graphics card;
// the view draws on it as it does on a small device.
export function isSoftwareRenderer(renderer: string): boolean {
  return /swiftshader|llvmpipe/i.test(renderer);
}
