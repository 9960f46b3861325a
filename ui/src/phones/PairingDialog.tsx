import { useEffect, useRef, useState } from 'react';
import { useStore } from '../store/store';
import { countdownText, pairAddress } from './phones';
import { QrCode } from './QrCode';

// A pairing code open on the Mac: its link, shown as a QR code, and its expiry in milliseconds.
export interface Pairing {
  code: string;
  url: string;
  until: number;
}

const COPIED_FOR_MS = 2000;

// Copies through the clipboard, else through a hidden text area and the document's copy command.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    /* refused: the older way below */
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  try {
    area.select();
    return document.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

function CopyButton({ text }: { text: string }) {
  const [label, setLabel] = useState('Copy');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    const ok = await copyText(text);
    setLabel(ok ? 'Copied' : 'Press Ctrl+C');
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setLabel('Copy'), COPIED_FOR_MS);
  };
  return <button className="btn ghost small" type="button" onClick={() => void copy()}>{label}</button>;
}

function Countdown({ until }: { until: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return <div className="pair-countdown">{countdownText(until, now)}</div>;
}

// The QR code and the one-time code of a pairing. Closes on "Done", a press outside it, or when
// the paired phones change (a phone has just paired).
export function PairingDialog({ pairing, onClose }: { pairing: Pairing; onClose: () => void }) {
  const devicesVersion = useStore((s) => s.devicesVersion);
  const opened = useRef(devicesVersion);
  useEffect(() => {
    if (devicesVersion !== opened.current) onClose();
  }, [devicesVersion, onClose]);
  const address = pairAddress(pairing.url);
  return (
    <div className="veil" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal pairing-dialog" role="dialog" aria-label="Pair a phone">
        <div className="modal-title">Pair a phone</div>
        <div className="pair-qr">
          <QrCode text={pairing.url} width={220} />
        </div>
        <div className="set-note">
          Point the phone's camera at the code. Or open this address on the phone and type the code below:
        </div>
        <div className="pair-row">
          <code className="pair-address mono">{address}</code> <CopyButton text={address} />
        </div>
        <div className="pair-row">
          <code className="pair-code mono">{pairing.code}</code> <CopyButton text={pairing.code} />
        </div>
        <Countdown until={pairing.until} />
        <div className="modal-actions">
          <button className="btn" type="button" onClick={onClose}>Done</button>
        </div>
      </div>
    </div>
  );
}
