// The label a phone sends with a pairing code, such as "iPhone (Safari)".

export function isHomeScreenApp(): boolean {
  try {
    if (typeof window === 'undefined') return false;
    if (window.matchMedia?.('(display-mode: standalone)').matches) return true;
    return (navigator as unknown as { standalone?: boolean }).standalone === true;
  } catch {
    return false;
  }
}

export function deviceLabel(userAgent: string, homeScreen: boolean): string {
  let device = 'Browser';
  if (userAgent.includes('iPhone')) device = 'iPhone';
  else if (userAgent.includes('iPad')) device = 'iPad';
  else if (userAgent.includes('Android')) device = 'Android phone';
  else if (userAgent.includes('Mac')) device = 'Mac';
  let browser = '';
  if (/CriOS|Chrome/.test(userAgent)) browser = 'Chrome';
  else if (/FxiOS|Firefox/.test(userAgent)) browser = 'Firefox';
  else if (userAgent.includes('Safari')) browser = 'Safari';
  if (homeScreen) return `${device} (home screen)`;
  return browser ? `${device} (${browser})` : device;
}

export function deviceName(): string {
  return deviceLabel(typeof navigator !== 'undefined' ? navigator.userAgent : '', isHomeScreenApp());
}
