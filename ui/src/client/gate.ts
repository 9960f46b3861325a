// The full-screen sign-in forms and the phone app's offline banner. Plain page elements built
// outside the interface's views, so they can show before anything else has drawn. Every text
// goes in as text, never as markup.

import { isHomeScreenApp } from './device';
import { PAIRING_PAGE } from './maker';
import { readPairingLink, readTypedPairing, type PairTarget } from './pairlink';

export const GATE_ID = 'tolvet-gate';
export const OFFLINE_ID = 'tolvet-offline';

type Child = Node | string;

function el(tag: string, style: Partial<CSSStyleDeclaration> = {}, children: Child[] = [], attrs: Record<string, string> = {}): HTMLElement {
  const node = document.createElement(tag);
  Object.assign(node.style, style);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  for (const c of children) node.append(typeof c === 'string' ? document.createTextNode(c) : c);
  return node;
}

const PARAGRAPH: Partial<CSSStyleDeclaration> = { color: '#b4aa92', maxWidth: '340px', lineHeight: '1.5', margin: '0' };
const FIELD: Partial<CSSStyleDeclaration> = {
  background: '#26241f', border: '1px solid #6b6252', color: '#e8e0cc', padding: '10px 12px',
  fontSize: '16px', width: '100%', maxWidth: '300px', boxSizing: 'border-box', borderRadius: '0',
};
const CODE_FIELD: Partial<CSSStyleDeclaration> = { ...FIELD, fontFamily: 'monospace', fontSize: '18px', letterSpacing: '0.12em', textAlign: 'center' };
const BUTTON: Partial<CSSStyleDeclaration> = {
  background: '#3a352b', color: '#e8e0cc', border: '1px solid #6b6252', padding: '9px 22px',
  font: 'inherit', cursor: 'pointer',
};
const REASON: Partial<CSSStyleDeclaration> = { color: '#d98a6a', minHeight: '1.2em', lineHeight: '1.2', margin: '0', maxWidth: '340px' };

function layer(padding: string): HTMLElement {
  return el('div', {
    position: 'fixed', inset: '0', zIndex: '9999', display: 'flex', flexDirection: 'column',
    alignItems: 'center', justifyContent: 'center', gap: '12px', background: '#1b1a17', color: '#e8e0cc',
    font: '16px Georgia, serif', textAlign: 'center', padding, boxSizing: 'border-box', overflowY: 'auto',
  }, [], { id: GATE_ID });
}

function title(size: string): HTMLElement {
  return el('div', { letterSpacing: '0.3em', fontSize: size }, ['WENDLE']);
}

function pairPath(): HTMLElement {
  return el('b', {}, ['Settings → Phones → Pair a phone']);
}

export function removeGate(): void {
  document.getElementById(GATE_ID)?.remove();
}

// The pairing form of a phone's browser or home-screen app. Resolves with the trimmed entry.
export function pairingForm(reason: string | null, passcodeAccepted: boolean): Promise<string> {
  removeGate();
  const gate = layer('24px 16px');
  const home = isHomeScreenApp();
  const para = home
    ? el('p', PARAGRAPH, ['Wendle on your Home Screen keeps its own sign-in. On the Mac, open ', pairPath(), ' (or run ',
        el('code', {}, ['tolvet pair']), ") and type the code here. Don't scan it: the camera opens Safari, not this app."])
    : el('p', PARAGRAPH, ["This device isn't paired with your Mac yet. On the Mac, open ", pairPath(), ' (or run ',
        el('code', {}, ['tolvet pair']), ') and scan the code with your camera, or type the code here.']);
  const label = el('label', { textTransform: 'uppercase', letterSpacing: '0.15em', fontSize: '13px' },
    [passcodeAccepted ? 'Pairing code or passcode' : 'Pairing code'], { for: 'tolvet-gate-code' });
  const input = el('input', CODE_FIELD, [], {
    id: 'tolvet-gate-code', name: 'code', placeholder: 'XXXX-XXXX', autocomplete: 'off', autocorrect: 'off',
    autocapitalize: 'characters', spellcheck: 'false', required: '',
  }) as HTMLInputElement;
  const button = el('button', BUTTON, ['Pair'], { type: 'submit' });
  const reasonLine = el('p', REASON, [reason ?? ''], { class: 'tolvet-gate-reason' });
  const form = el('form', { display: 'flex', flexDirection: 'column', alignItems: 'center', gap: '12px', width: '100%' },
    [label, input, button, reasonLine]);
  gate.append(title('20px'), para, form);
  document.body.append(gate);
  input.focus();
  return new Promise((resolve) => {
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const entry = input.value.trim();
      if (!entry) return;
      gate.remove();
      resolve(entry);
    });
  });
}

export interface AppFormDeps {
  // Invokes a command of the phone app directly (take_link, the barcode scanner).
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
}

// The phone app's pairing form: scan the Mac's code, or type its address and the code.
export function appPairingForm(reason: string | null, deps: AppFormDeps): Promise<PairTarget> {
  removeGate();
  const gate = layer('calc(24px + env(safe-area-inset-top)) 20px 24px');
  const para = el('p', PARAGRAPH, ['Pair with Wendle on your Mac. On the Mac, open ', pairPath(), ', then scan the code it shows.']);
  const scan = el('button', { ...BUTTON, border: '1px solid #8fcf7e' }, ['Scan the code'], { type: 'button' });
  const address = el('input', FIELD, [], {
    name: 'server', placeholder: 'https://your-mac.phone.wendle.app', autocomplete: 'off', autocorrect: 'off',
    autocapitalize: 'none', spellcheck: 'false', inputmode: 'url',
  }) as HTMLInputElement;
  const code = el('input', CODE_FIELD, [], {
    name: 'code', placeholder: 'XXXX-XXXX', autocomplete: 'off', autocorrect: 'off', autocapitalize: 'characters', spellcheck: 'false',
  }) as HTMLInputElement;
  const pair = el('button', BUTTON, ['Pair'], { type: 'submit' });
  const form = el('form', { display: 'flex', flexDirection: 'column', alignItems: 'center', gap: '12px', marginTop: '12px' }, [address, code, pair]);
  const details = el('details', { width: '100%', maxWidth: '340px' }, [el('summary', { cursor: 'pointer', color: '#b4aa92' }, ['Type it instead']), form]);
  const reasonLine = el('p', REASON, [reason ?? ''], { class: 'tolvet-gate-reason' });
  gate.append(title('22px'), para, scan, details, reasonLine);
  document.body.append(gate);

  return new Promise((resolve) => {
    const say = (text: string) => { reasonLine.textContent = text; };
    const done = (target: PairTarget) => {
      window.removeEventListener('tolvet-link', onLink);
      gate.remove();
      resolve(target);
    };
    const take = (text: string) => {
      const read = readPairingLink(text);
      if ('error' in read) say(read.error);
      else done(read);
    };
    const onLink = (e: Event) => {
      const text = String((e as CustomEvent).detail ?? '');
      if (text.startsWith(PAIRING_PAGE)) take(text);
    };
    window.addEventListener('tolvet-link', onLink);
    // A form removed from outside (a sign-in that succeeded meanwhile) stops listening too.
    new MutationObserver((_, obs) => {
      if (!gate.isConnected) { window.removeEventListener('tolvet-link', onLink); obs.disconnect(); }
    }).observe(document.body, { childList: true });
    deps.invoke('take_link').then((link) => {
      if (typeof link === 'string' && link) window.dispatchEvent(new CustomEvent('tolvet-link', { detail: link }));
    }).catch(() => {});
    scan.addEventListener('click', () => {
      deps.invoke('plugin:barcode-scanner|scan', { formats: ['QR_CODE'], windowed: false }).then((answer) => {
        take(String((answer as { content?: unknown } | null)?.content ?? ''));
      }).catch((err) => {
        say(String(err).includes('denied')
          ? 'Wendle needs the camera to scan. Allow it in iOS Settings → Wendle.'
          : "Couldn't scan; try typing it instead.");
      });
    });
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const read = readTypedPairing(address.value, code.value);
      if ('error' in read) say(read.error);
      else done(read);
    });
  });
}

export function showOffline(onPairAgain: () => void): void {
  if (document.getElementById(OFFLINE_ID)) return;
  const again = el('button', { background: 'none', border: 'none', color: '#e8c27a', textDecoration: 'underline', font: 'inherit', cursor: 'pointer', padding: '0' }, ['Pair again'], { type: 'button' });
  const banner = el('div', {
    position: 'fixed', top: 'env(safe-area-inset-top)', left: '0', right: '0', zIndex: '9998', display: 'flex',
    flexWrap: 'wrap', justifyContent: 'center', alignItems: 'center', gap: '10px', padding: '6px 12px',
    background: '#3a2a1f', color: '#e8d6c0', font: '14px Georgia, serif', borderBottom: '1px solid #6b4a34',
  }, ["Can't reach your Mac. Retrying; messages you queue wait on this iPhone.", again], { id: OFFLINE_ID, role: 'status' });
  again.addEventListener('click', () => {
    banner.remove();
    onPairAgain();
  });
  document.body.append(banner);
}

export function hideOffline(): void {
  document.getElementById(OFFLINE_ID)?.remove();
}

