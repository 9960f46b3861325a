import { describe, expect, it } from 'vitest';
import { faceIdErrorText, fromBase64Url, needsSettings, stepUpAssertion, toBase64Url, type AssertionDeps } from '../../../src/client/faceid';

function named(name: string, message = 'raw') {
  const e = new Error(message);
  e.name = name;
  return e;
}

describe('URL-safe base64', () => {
  it('round-trips every byte value without padding', () => {
    const bytes = new Uint8Array(256).map((_, i) => i);
    const text = toBase64Url(bytes);
    expect(text).not.toMatch(/[+/=]/);
    expect(Array.from(fromBase64Url(text))).toEqual(Array.from(bytes));
    for (let n = 0; n < 5; n++) {
      const slice = bytes.slice(250 - n);
      expect(Array.from(fromBase64Url(toBase64Url(slice)))).toEqual(Array.from(slice));
    }
    expect(toBase64Url(new Uint8Array([0xfb, 0xff]))).toBe('-_8');
  });
});

describe('Face ID wording', () => {
  it.each([
    [named('NotAllowedError'), 'Face ID was cancelled or timed out.'],
    [named('InvalidStateError'), 'This phone already has a Wendle passkey; on the Mac, allow Face ID setup again.'],
    [named('SecurityError'), 'Face ID only works from the phone address set on the Mac.'],
    [named('AbortError', 'it stopped'), 'it stopped'],
    [new Error('set up Face ID for this phone first'), 'set up Face ID for this phone first'],
    ['plain text', 'plain text'],
  ])('%s reads %s', (e, text) => {
    expect(faceIdErrorText(e)).toBe(text);
  });

  it('sends the user to the settings for set-up and pairing problems only', () => {
    expect(needsSettings('set up Face ID for this phone first, in Settings → Phones')).toBe(true);
    expect(needsSettings('this can be approved from the Mac, or from a paired phone with Face ID (gone)')).toBe(true);
    expect(needsSettings('This phone needs a passcode')).toBe(true);
    expect(needsSettings('Face ID was cancelled or timed out.')).toBe(false);
    expect(needsSettings(null)).toBe(false);
  });
});

describe('step-up assertion', () => {
  const bytes = (...v: number[]) => new Uint8Array(v).buffer;

  it('asks WebAuthn for the one credential with user verification and answers its parts', async () => {
    let asked: CredentialRequestOptions | null = null;
    const deps: AssertionDeps = {
      inPhoneApp: false,
      sign: async () => {
        throw new Error('not in the app');
      },
      getCredential: async (o) => {
        asked = o;
        return {
          rawId: bytes(1, 2, 3),
          response: { clientDataJSON: bytes(4), authenticatorData: bytes(5, 6), signature: bytes(7) },
        } as unknown as Credential;
      },
    };
    const proof = await stepUpAssertion({ challenge: 'AAEC', rp_id: 'phone.test', credential_id: 'AQID', timeout_ms: 60000 }, deps);
    expect(proof).toEqual({ credential_id: 'AQID', client_data_json: 'BA', authenticator_data: 'BQY', signature: 'Bw' });
    const pk = asked!.publicKey!;
    expect(Array.from(pk.challenge as Uint8Array)).toEqual([0, 1, 2]);
    expect(pk.rpId).toBe('phone.test');
    expect(pk.userVerification).toBe('required');
    expect(pk.timeout).toBe(60000);
    expect(pk.allowCredentials?.map((c) => Array.from(c.id as Uint8Array))).toEqual([[1, 2, 3]]);
  });

  it('fails plainly when no assertion comes back', async () => {
    const deps: AssertionDeps = { inPhoneApp: false, sign: async () => null, getCredential: async () => null };
    await expect(stepUpAssertion({ challenge: 'AA' }, deps)).rejects.toThrow('Face ID was cancelled.');
  });

  it("signs the prefixed challenge with the phone app's key", async () => {
    const signed: Array<[string, string]> = [];
    const deps: AssertionDeps = {
      inPhoneApp: true,
      sign: async (message, reason) => {
        signed.push([message, reason]);
        return { signature: 'c2ln' };
      },
      getCredential: async () => {
        throw new Error('WebAuthn is not used in the app');
      },
    };
    expect(await stepUpAssertion({ app: true, challenge: 'Y2g' }, deps)).toEqual({ challenge: 'Y2g', signature: 'c2ln' });
    expect(signed).toEqual([['wendle-face-id:approve:Y2g', 'Approve this in Wendle']]);
  });
});
