// The maker's public web addresses that the page compares links with.

export const MAKER_SITE = 'https://wendle.app';
// The pairing page: a link "MAKER_SITE/p#u=<mac address>&pair=<code>".
export const PAIRING_PAGE = `${MAKER_SITE}/p`;
