// Face ID for approvals from a phone: the step-up assertion that confirms one answer, in a browser
// through WebAuthn and in the phone app through its native plugin, and the wording of its failures.

import { env, request, shellInvoke } from './client';

// What the Mac answers to "step_up_options".
export interface StepUpOptions {
  app?: boolean;
  challenge: string;
  rp_id?: string;
  credential_id?: string;
  timeout_ms?: number;
}

// The proof sent as `step_up` with the answer.
export type StepUpProof =
  | { challenge: string; signature: string }
  | { credential_id: string; client_data_json: string; authenticator_data: string; signature: string };

const SIGN_PREFIX = 'wendle-face-id:';

// URL-safe base64 without the trailing "=" signs.
export function toBase64Url(bytes: ArrayBuffer | Uint8Array): string {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let text = '';
  for (const b of view) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function fromBase64Url(text: string): Uint8Array<ArrayBuffer> {
  const plain = text.replace(/-/g, '+').replace(/_/g, '/');
  const padded = plain + '='.repeat((4 - (plain.length % 4)) % 4);
  const raw = atob(padded);
  const bytes = new Uint8Array(new ArrayBuffer(raw.length));
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// The sentence a failed Face ID step shows, by the error's name.
export function faceIdErrorText(e: unknown): string {
  const name = e && typeof e === 'object' && 'name' in e ? String((e as { name: unknown }).name) : '';
  if (name === 'NotAllowedError') return 'Face ID was cancelled or timed out.';
  if (name === 'InvalidStateError') return 'This phone already has a Wendle passkey; on the Mac, allow Face ID setup again.';
  if (name === 'SecurityError') return 'Face ID only works from the phone address set on the Mac.';
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return String(e);
}

// Whether a failure's text sends the user to the settings instead of trying again.
export function needsSettings(text: string | null): boolean {
  return !!text && /set up Face ID|paired phone|passcode/.test(text);
}

export interface AssertionDeps {
  inPhoneApp: boolean;
  sign(message: string, reason: string): Promise<unknown>;
  getCredential(options: CredentialRequestOptions): Promise<Credential | null>;
}

const realDeps = (): AssertionDeps => ({
  inPhoneApp: env.inPhoneApp,
  sign: (message, reason) => shellInvoke('plugin:tolvet-push|face_id_sign', { message, reason }),
  getCredential: (options) => navigator.credentials.get(options),
});

// Signs one step-up challenge with this device's key.
export async function stepUpAssertion(options: StepUpOptions, deps: AssertionDeps = realDeps()): Promise<StepUpProof> {
  if (options.app) {
    const answer = (await deps.sign(`${SIGN_PREFIX}approve:${options.challenge}`, 'Approve this in Wendle')) as { signature?: unknown } | null;
    if (!answer || typeof answer.signature !== 'string') throw new Error('Face ID was cancelled.');
    return { challenge: options.challenge, signature: answer.signature };
  }
  const publicKey: PublicKeyCredentialRequestOptions = {
    challenge: fromBase64Url(options.challenge),
    rpId: options.rp_id,
    allowCredentials: options.credential_id ? [{ type: 'public-key', id: fromBase64Url(options.credential_id) }] : [],
    userVerification: 'required',
    timeout: options.timeout_ms,
  };
  const credential = (await deps.getCredential({ publicKey })) as PublicKeyCredential | null;
  if (!credential) throw new Error('Face ID was cancelled.');
  const response = credential.response as AuthenticatorAssertionResponse;
  return {
    credential_id: toBase64Url(credential.rawId),
    client_data_json: toBase64Url(response.clientDataJSON),
    authenticator_data: toBase64Url(response.authenticatorData),
    signature: toBase64Url(response.signature),
  };
}

// What the Mac answers to "passkey_options".
export interface RegistrationOptions {
  app?: boolean;
  challenge: string;
  rp_id?: string;
  user_id?: string;
  user_name?: string;
  timeout_ms?: number;
}

export interface FaceIdDeps extends AssertionDeps {
  // The phone app's plugin commands, by name ("face_id_status", "face_id_key").
  plugin(command: string, args?: Record<string, unknown>): Promise<unknown>;
  createCredential(options: CredentialCreationOptions): Promise<Credential | null>;
  // The platform's own test for a user-verifying platform authenticator; undefined without WebAuthn.
  platformAuthenticator?: () => Promise<boolean>;
  request(req: Record<string, unknown> & { op: string }): Promise<unknown>;
}

const realFaceIdDeps = async (): Promise<FaceIdDeps> => {
  const pkc = typeof window !== 'undefined' ? (window as unknown as { PublicKeyCredential?: typeof PublicKeyCredential }).PublicKeyCredential : undefined;
  return {
    ...realDeps(),
    plugin: (command, args = {}) => shellInvoke(`plugin:tolvet-push|${command}`, args),
    createCredential: (options) => navigator.credentials.create(options),
    platformAuthenticator: pkc ? () => pkc.isUserVerifyingPlatformAuthenticatorAvailable() : undefined,
    request,
  };
};

// Whether this device can set up Face ID: any failure counts as no.
export async function faceIdAvailable(deps?: FaceIdDeps): Promise<boolean> {
  try {
    const d = deps ?? (await realFaceIdDeps());
    if (d.inPhoneApp) {
      const answer = (await d.plugin('face_id_status')) as { available?: unknown } | null;
      return !!answer && answer.available === true;
    }
    if (!d.platformAuthenticator) return false;
    return (await d.platformAuthenticator()) === true;
  } catch {
    return false;
  }
}

// Registers this device's Face ID key with one set of options and sends it to the Mac; answers the
// device record the Mac sent back, if any.
export async function registerPasskey(options: RegistrationOptions, deps?: FaceIdDeps): Promise<unknown> {
  const d = deps ?? (await realFaceIdDeps());
  let answer: unknown;
  if (options.app) {
    const key = (await d.plugin('face_id_key')) as { public_key?: unknown } | null;
    if (!key || typeof key.public_key !== 'string') throw new Error('Face ID setup was cancelled.');
    const signed = (await d.sign(`${SIGN_PREFIX}register:${options.challenge}`, 'Set up Face ID for approvals in Wendle')) as { signature?: unknown } | null;
    if (!signed || typeof signed.signature !== 'string') throw new Error('Face ID setup was cancelled.');
    answer = await d.request({ op: 'passkey_register', app_key: { public_key: key.public_key, challenge: options.challenge, signature: signed.signature } });
  } else {
    const publicKey: PublicKeyCredentialCreationOptions = {
      challenge: fromBase64Url(options.challenge),
      rp: { id: options.rp_id, name: 'Wendle' },
      user: {
        id: fromBase64Url(options.user_id ?? ''),
        name: options.user_name ?? '',
        displayName: `Wendle · ${options.user_name ?? ''}`,
      },
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
      authenticatorSelection: { authenticatorAttachment: 'platform', userVerification: 'required', residentKey: 'preferred' },
      attestation: 'none',
      timeout: options.timeout_ms,
    };
    const credential = (await d.createCredential({ publicKey })) as PublicKeyCredential | null;
    if (!credential) throw new Error('Face ID setup was cancelled.');
    const response = credential.response as AuthenticatorAttestationResponse;
    answer = await d.request({
      op: 'passkey_register',
      credential: {
        credential_id: toBase64Url(credential.rawId),
        client_data_json: toBase64Url(response.clientDataJSON),
        attestation_object: toBase64Url(response.attestationObject),
      },
    });
  }
  const device = answer && typeof answer === 'object' ? (answer as { device?: unknown }).device : undefined;
  return device ?? null;
}
