// Reading pairing links and typed addresses in the phone app's pairing form.

import { PAIRING_PAGE } from './maker';

export interface PairTarget {
  server: string;
  code: string;
}

export const NOT_A_CODE = "That isn't a Wendle pairing code.";
export const TYPE_BOTH = "Enter your Mac's https address and the 8-character code.";

const MAC_ADDRESS = /^https:\/\/[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/;

function fragmentCode(hash: string): string | null {
  const m = /pair=([A-Za-z0-9-]+)/.exec(hash);
  return m ? m[1] : null;
}

// A scanned or opened link: the maker's pairing page names the Mac in its fragment parameter `u`;
// any other https link pairs with its own origin.
export function readPairingLink(text: string): PairTarget | { error: string } {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return { error: NOT_A_CODE };
  }
  const code = fragmentCode(url.hash);
  const page = new URL(PAIRING_PAGE);
  if (url.host === page.host && url.pathname.startsWith('/p')) {
    const params = new URLSearchParams(url.hash.replace(/^#/, ''));
    const server = params.get('u') ?? '';
    if (code && MAC_ADDRESS.test(server)) return { server, code };
    return { error: NOT_A_CODE };
  }
  if (url.protocol === 'https:' && code) return { server: url.origin, code };
  return { error: NOT_A_CODE };
}

const LOCAL_ADDRESS = /^http:\/\/(localhost|127\.0\.0\.1)(:\d+)?\/?$/;

// The typed address and code of the phone app's form.
export function readTypedPairing(address: string, code: string): PairTarget | { error: string } {
  let server = address.trim();
  const cleanCode = code.replace(/[^A-Za-z0-9]/g, '');
  if (server && !server.startsWith('http://') && !server.startsWith('https://')) server = `https://${server}`;
  const accepted = server.startsWith('https://') || LOCAL_ADDRESS.test(server);
  if (!accepted || cleanCode.length !== 8) return { error: TYPE_BOTH };
  return { server: server.replace(/\/+$/, ''), code: cleanCode };
}
