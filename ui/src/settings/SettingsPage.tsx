import { useCallback, useEffect, useRef, useState } from 'react';
import { env, onTheMac, request, shellInvoke } from '../client/client';
import { useStore } from '../store/store';
import type { SettingsView } from '../store/types';
import { RecoveryBanner } from '../frame/cards';
import { errorText } from '../common/errors';
import { OPEN, send } from '../common/events';
import { AccountsSection, KeyField } from './SettingsAccounts';
import { BackupsSection } from './SettingsBackups';
import { PhonesSection } from './SettingsPhones';
import { ConnectorsSection, ServiceAccessSection } from './SettingsConnectors';
import { ProjectContextSection } from './SettingsProjects';
import { QueueSection } from './SettingsQueue';
import { TypedSetting, save } from './TypedSetting';
import {
  KEYS,
  NOTED,
  OFF_THE_MAC,
  PRIVACY_PAGE,
  RESET_HOURS,
  SANDBOX_CHOICES,
  THEMES,
  TIMES_OF_DAY,
  budgetLeaving,
  budgetText,
  modelIds,
  modelLabel,
  pausedMore,
  pausedText,
  quietToast,
  resumedToast,
  ruleLine,
  sandboxNote,
  textLeaving,
  usageToast,
  type AllowRule,
  type PausedLine,
} from './settings';

const toast = (text: string) => useStore.getState().setToast(text);

function str(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// A choice saved at once (a box, a radio button, a list), shown as the person made it until the stored
// setting catches up: the save's answer comes before the snapshot that carries the new value, and a
// second click in between must act on what the page shows, not on the value before the first click.
// Settings that come while no save is under way show the stored value, whatever it is (`from` is the
// settings the value was read from: each snapshot brings new ones); a refused save shows the stored
// value again.
function useSettingChoice<T>(stored: T, from: SettingsView): [T, (value: T, patch: Record<string, unknown>, done?: string) => void] {
  const [pending, setPending] = useState<{ value: T } | null>(null);
  const storedNow = useRef(stored);
  storedNow.current = stored;
  const saving = useRef(0);
  useEffect(() => {
    setPending((p) => (p && (Object.is(p.value, stored) || saving.current === 0) ? null : p));
  }, [stored, from]);
  const choose = useCallback((value: T, patch: Record<string, unknown>, done?: string) => {
    const mine = { value };
    setPending(Object.is(value, storedNow.current) ? null : mine);
    saving.current += 1;
    void save(patch, done).then((ok) => {
      saving.current -= 1;
      if (!ok) setPending((p) => (p === mine ? null : p));
    });
  }, []);
  return [pending ? pending.value : stored, choose];
}

// A provider's address, sent as typed without the white space around it.
function AddressField({ member, settings, label, note }: { member: 'openai_base_url' | 'ollama_url'; settings: SettingsView; label: string; note: string }) {
  const stored = str(settings[member]);
  return <TypedSetting member={member} label={label} spellCheck={false} stored={stored} show={String} leaving={(text, current) => textLeaving(text, current, () => NOTED)} note={note} />;
}

function ModelFields({ settings }: { settings: SettingsView }) {
  const models = useStore((s) => s.snap?.models) ?? [];
  const [current, chooseModel] = useSettingChoice(settings.default_model, settings);
  const [reference, chooseReference] = useSettingChoice(str(settings.reference_model) || settings.default_model, settings);
  const prices = new Map(models.map((m) => [m.id, m]));
  return (
    <>
      <label className="set-label" data-field="default_model">
        Default model
        <select value={current} onChange={(e) => chooseModel(e.target.value, { default_model: e.target.value })}>
          {modelIds(models, current).map((id) => {
            const m = prices.get(id);
            return <option key={id} value={id}>{m ? modelLabel(m) : id}</option>;
          })}
        </select>
        <span className="set-note">New cottages start on this model.</span>
      </label>
      <label className="set-label" data-field="reference_model">
        Savings reference model
        <select value={reference} onChange={(e) => chooseReference(e.target.value, { reference_model: e.target.value }, 'Future tasks compare savings against this model.')}>
          {modelIds(models, reference).map((id) => <option key={id} value={id}>{id}</option>)}
        </select>
        <span className="set-note">This comparison never changes which model Wendle chooses for a task.</span>
      </label>
    </>
  );
}

function BudgetFields({ settings }: { settings: SettingsView }) {
  const [hour, chooseHour] = useSettingChoice(Number(settings.budget_reset_hour ?? 0), settings);
  return (
    <>
      <TypedSetting
        member="daily_budget"
        label="Daily budget"
        inputMode="decimal"
        stored={settings.daily_budget}
        show={budgetText}
        leaving={budgetLeaving}
        note="Every agent pauses at a safe boundary when the wendle spends this much."
      />
      <label className="set-label" data-field="budget_reset_hour">
        Budget reset hour (local time)
        <select value={hour} onChange={(e) => chooseHour(Number(e.target.value), { budget_reset_hour: Number(e.target.value) })}>
          {RESET_HOURS.map(([h, label]) => <option key={h} value={h}>{label}</option>)}
        </select>
      </label>
    </>
  );
}

function PausedWork() {
  const paused = (useStore((s) => s.snap?.paused_work) as PausedLine[] | undefined) ?? [];
  const more = pausedMore(paused.length, useStore((s) => s.snap?.paused_count));
  if (!paused.length) return null;
  const resume = () => {
    request<{ resumed: number }>({ op: 'resume_paused' }).then(
      (a) => toast(resumedToast(Number(a?.resumed ?? 0))),
      (e) => toast(errorText(e)),
    );
  };
  return (
    <div className="set-field" data-field="paused">
      <div className="label">Paused by the budget</div>
      {paused.map((p) => <div key={p.id} className="set-note">{pausedText(p)}</div>)}
      {more && <div className="set-note">{more}</div>}
      <button className="btn" type="button" onClick={resume}>Resume now</button>
    </div>
  );
}

function AllowRules() {
  const settings = useStore((s) => s.snap?.settings);
  const [rules, setRules] = useState<AllowRule[]>([]);
  useEffect(() => {
    let gone = false;
    request<AllowRule[]>({ op: 'allow_rules' }).then(
      (list) => {
        if (!gone) setRules(Array.isArray(list) ? list : []);
      },
      () => {
        if (!gone) setRules([]);
      },
    );
    return () => {
      gone = true;
    };
  }, [settings]);
  const remove = (rule: AllowRule) => {
    request({ op: 'allow_rule_remove', rule: { kind: rule.kind, value: rule.value }, project: rule.project }).then(
      () => setRules((list) => list.filter((r) => r !== rule)),
      (e) => toast(errorText(e)),
    );
  };
  if (!rules.length) {
    return (
      <div className="set-note" data-field="allow-rules">
        Nothing is allowed for good yet. Choose "Always allow" on a petition to stop being asked about it.
      </div>
    );
  }
  return (
    <div className="set-rules" data-field="allow-rules">
      <div className="set-note">Allowed without asking, grouped by project. These grants last until Wendle quits:</div>
      {rules.map((r) => (
        <div key={`${r.project ?? ''}|${r.kind}|${r.value}`} className="set-rule">
          <code>{ruleLine(r)}</code>{' '}
          <button className="link" type="button" onClick={() => remove(r)}>Remove</button>
        </div>
      ))}
    </div>
  );
}

function AccessFields({ settings }: { settings: SettingsView }) {
  const [mode, chooseMode] = useSettingChoice(settings.sandbox_mode, settings);
  return (
    <div className="set-field" data-field="sandbox_mode" role="radiogroup" aria-label="Computer access">
      <div className="set-name">Computer access</div>
      {SANDBOX_CHOICES.map(([value, label]) => (
        <label key={value} className="set-choice">
          <input type="radio" name="sandbox_mode" value={value} checked={mode === value} onChange={() => chooseMode(value, { sandbox_mode: value })} />{' '}
          {label}
        </label>
      ))}
      <div className={mode === 'off' ? 'set-note set-warn' : 'set-note'}>{sandboxNote(mode)}</div>
      <AllowRules />
    </div>
  );
}

function QuietAndCount({ settings }: { settings: SettingsView }) {
  const [counting, chooseCounting] = useSettingChoice(settings.usage_count !== false, settings);
  return (
    <>
      <TypedSetting
        member="quiet_hours"
        label="Phone quiet hours"
        placeholder="22-7"
        stored={str(settings.quiet_hours)}
        show={String}
        leaving={(text, current) => textLeaving(text, current, quietToast)}
        note="Uses local time and works alongside your phone's Focus settings."
      />
      <label className="set-check" data-field="usage_count">
        <input type="checkbox" checked={counting} onChange={(e) => chooseCounting(e.target.checked, { usage_count: e.target.checked }, usageToast(e.target.checked))} />{' '}
        Send an anonymous daily count
        <span className="set-note">
          Once a day Wendle tells its maker's site that it is in use and which version it is, and nothing else: no name, no address, nothing from the village.
        </span>
      </label>
    </>
  );
}

function KeysSection({ settings, onMac }: { settings: SettingsView; onMac: boolean }) {
  const anthropic = settings.anthropic_key_set === true;
  const openai = settings.openai_key_set === true;
  return (
    <section className="set-field" data-field="keys">
      <hr className="double" />
      <div className="label">API keys</div>
      <div className="set-note">
        Kept in this Mac's Keychain, where only Wendle can read them, and sent only to their own provider.{' '}
        <a className="link" href={PRIVACY_PAGE} target="_blank" rel="noreferrer noopener">Privacy</a>
      </div>
      <div className="set-row" data-provider="anthropic">
        <span className="set-name">Anthropic (Claude)</span>{' '}
        <span className={anthropic ? 'green' : 'red'}>{anthropic ? 'key set' : 'no key'}</span>
      </div>
      {onMac && <KeyField kind={KEYS.anthropic} isSet={anthropic} />}
      <div className="set-row" data-provider="openai">
        <span className="set-name">OpenAI-compatible</span>{' '}
        <span className={openai ? 'green' : 'muted'}>{openai ? 'key set' : 'no key'}</span>
      </div>
      {onMac && <KeyField kind={KEYS.openai} isSet={openai} />}
      <AddressField member="openai_base_url" settings={settings} label="Base URL" note="Base URL for models named openai:<model>" />
      <div className="set-row">
        <span className="set-name">Ollama (local)</span> <span className="muted">no key needed</span>
      </div>
      <AddressField member="ollama_url" settings={settings} label="Address" note="Models named ollama:<model>, e.g. ollama:qwen3.6:35b-a3b" />
      {onMac && (
        <div className="set-file">
          <div className="set-note">Wendle's other settings are in this file (keys aren't; they're in the Keychain):</div>
          <code className="set-path">{str(settings.settings_path)}</code>
          {env.inDesktopWindow && (
            <>
              {' '}
              <button className="link" type="button" onClick={() => void shellInvoke('reveal_settings').catch((e) => toast(errorText(e)))}>
                Show it in Finder
              </button>
            </>
          )}
        </div>
      )}
    </section>
  );
}

function Diagnostics() {
  const [busy, setBusy] = useState(false);
  const run = () => {
    setBusy(true);
    request<{ path: string }>({ op: 'diagnostics' })
      .then((a) => toast(`Saved ${a.path}`), (e) => toast(errorText(e)))
      .finally(() => setBusy(false));
  };
  return (
    <section className="set-field" data-field="help">
      <div className="label">Help</div>
      <button className="btn" type="button" disabled={busy} onClick={run}>Save a diagnostics report</button>
      <div className="set-note">Versions, settings without keys, paired phones and recent logs. No conversations. Send it with a support request.</div>
    </section>
  );
}

function LookFields({ settings }: { settings: SettingsView }) {
  const [theme, chooseTheme] = useSettingChoice(settings.theme, settings);
  const [time, chooseTime] = useSettingChoice(settings.time_of_day, settings);
  return (
    <>
      <label className="set-label" data-field="theme">
        Theme
        <select value={theme} onChange={(e) => chooseTheme(e.target.value, { theme: e.target.value })}>
          {THEMES.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
        </select>
      </label>
      <label className="set-label" data-field="time_of_day">
        Time of day
        <select value={time} onChange={(e) => chooseTime(e.target.value, { time_of_day: e.target.value })}>
          {TIMES_OF_DAY.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
        </select>
      </label>
    </>
  );
}

export function SettingsPage() {
  const settings = useStore((s) => s.snap?.settings);
  if (!settings) return null;
  const onMac = onTheMac();
  return (
    <div className="page settings-page" data-page="settings">
      <div className="page-inner">
        <div className="set-help">
          Need a hand with a setting?{' '}
          <button className="link" type="button" onClick={() => send(OPEN, 'help')}>?</button>
        </div>
        {!onMac && <PhonesSection />}
        {!onMac && <QueueSection />}
        <RecoveryBanner />
        <fieldset className="set-main" disabled={!onMac}>
          {!onMac && <div className="set-off-mac">{OFF_THE_MAC}</div>}
          <AccountsSection onMac={onMac} />
          <KeysSection settings={settings} onMac={onMac} />
          <hr className="double" />
          <ConnectorsSection onMac={onMac} />
          <ServiceAccessSection onMac={onMac} />
          <ProjectContextSection />
          <BackupsSection onMac={onMac} />
          <hr className="double" />
          <ModelFields settings={settings} />
          <BudgetFields settings={settings} />
          <PausedWork />
          <AccessFields settings={settings} />
          <QuietAndCount settings={settings} />
        </fieldset>
        {onMac && <PhonesSection />}
        {onMac && <QueueSection />}
        {onMac && <hr className="double" />}
        <LookFields settings={settings} />
        {onMac && <Diagnostics />}
      </div>
    </div>
  );
}
