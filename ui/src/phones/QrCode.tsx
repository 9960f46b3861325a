import { useMemo } from 'react';
import { encode } from 'uqr';

export const QR_DARK = '#1b1a17';
export const QR_LIGHT = '#f1e9d4';

// The dark modules of `text`'s QR code with a quiet margin of one module, as one SVG path in module
// units, and the side of the whole square.
export function qrPath(text: string): { size: number; path: string } {
  const qr = encode(text, { border: 1, ecc: 'M' });
  let path = '';
  qr.data.forEach((row, y) => {
    row.forEach((dark, x) => {
      if (dark) path += `M${x} ${y}h1v1h-1z`;
    });
  });
  return { size: qr.size, path };
}

// A QR code drawn as a vector image, `width` pixels wide.
export function QrCode({ text, width }: { text: string; width: number }) {
  const { size, path } = useMemo(() => qrPath(text), [text]);
  return (
    <svg
      className="qr"
      role="img"
      aria-label="Pairing QR code"
      width={width}
      height={width}
      viewBox={`0 0 ${size} ${size}`}
      shapeRendering="crispEdges"
    >
      <rect width={size} height={size} fill={QR_LIGHT} />
      <path d={path} fill={QR_DARK} />
    </svg>
  );
}
