import { afterEach, describe, expect, it } from 'vitest';
import { GATE_ID, OFFLINE_ID, appPairingForm, hideOffline, pairingForm, showOffline } from '../../../src/client/gate';

const submit = (form: Element) => form.dispatchEvent(new Event('submit', { cancelable: true, bubbles: true }));

afterEach(() => {
  document.body.innerHTML = '';
});

describe('browser pairing form', () => {
  it('shows the reason as text, ignores an empty entry, resolves with the trimmed entry and goes away', async () => {
    const done = pairingForm('<b>no</b> such code', true);
    const gate = document.getElementById(GATE_ID)!;
    expect(gate.querySelector('.tolvet-gate-reason')!.textContent).toBe('<b>no</b> such code');
    expect(gate.querySelector('b')!.textContent).toBe('Settings → Phones → Pair a phone');
    expect(gate.querySelector('label')!.textContent).toBe('Pairing code or passcode');
    const input = gate.querySelector('input[name=code]') as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    input.value = '   ';
    submit(gate.querySelector('form')!);
    expect(document.getElementById(GATE_ID)).not.toBeNull();
    input.value = '  ABCD-2345 ';
    submit(gate.querySelector('form')!);
    await expect(done).resolves.toBe('ABCD-2345');
    expect(document.getElementById(GATE_ID)).toBeNull();
  });

  it('opening a form replaces the one that is open', () => {
    void pairingForm(null, false);
    void pairingForm(null, false);
    expect(document.querySelectorAll(`#${GATE_ID}`)).toHaveLength(1);
    expect(document.querySelector('label')!.textContent).toBe('Pairing code');
  });
});

describe('phone app pairing form', () => {
  it('takes a link from take_link, refuses other codes and accepts typed loopback addresses', async () => {
    const invoked: string[] = [];
    const form = appPairingForm(null, {
      invoke: async (cmd) => {
        invoked.push(cmd);
        return cmd === 'take_link' ? 'https://wendle.app/p#u=http://mac.example.net&pair=ABCD-2345' : null;
      },
    });
    await new Promise((r) => setTimeout(r, 0));
    expect(invoked).toEqual(['take_link']);
    const gate = document.getElementById(GATE_ID)!;
    expect(gate.querySelector('.tolvet-gate-reason')!.textContent).toBe("That isn't a Wendle pairing code.");
    (gate.querySelector('input[name=server]') as HTMLInputElement).value = 'http://127.0.0.1:7777/';
    (gate.querySelector('input[name=code]') as HTMLInputElement).value = 'abcd 2345';
    submit(gate.querySelector('form')!);
    await expect(form).resolves.toEqual({ server: 'http://127.0.0.1:7777', code: 'abcd2345' });
    expect(document.getElementById(GATE_ID)).toBeNull();
  });

  it('a scan the camera refused says how to allow it', async () => {
    void appPairingForm(null, {
      invoke: async (cmd) => {
        if (cmd === 'take_link') return null;
        throw new Error('permission denied');
      },
    });
    (document.querySelector(`#${GATE_ID} button`) as HTMLButtonElement).click();
    await new Promise((r) => setTimeout(r, 0));
    expect(document.querySelector('.tolvet-gate-reason')!.textContent).toBe('Wendle needs the camera to scan. Allow it in iOS Settings → Wendle.');
  });
});

describe('offline banner', () => {
  it('shows once, and "Pair again" removes it and calls back', () => {
    let again = 0;
    showOffline(() => again++);
    showOffline(() => again++);
    expect(document.querySelectorAll(`#${OFFLINE_ID}`)).toHaveLength(1);
    expect(document.getElementById(OFFLINE_ID)!.getAttribute('role')).toBe('status');
    (document.querySelector(`#${OFFLINE_ID} button`) as HTMLButtonElement).click();
    expect(again).toBe(1);
    expect(document.getElementById(OFFLINE_ID)).toBeNull();
    showOffline(() => {});
    hideOffline();
    expect(document.getElementById(OFFLINE_ID)).toBeNull();
  });
});
