import { useEffect, useState } from 'preact/hooks';
import './settings.css';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { UnsavedProvider, sameValue, useLeaveGuard, useUnsaved } from '../lib/unsaved';
import { configStore, useConfig } from '../state/config';
import { guardPageLeave } from '../state/page';
import { updateSettings } from './api';
import { NumberField, Switch, TextField, ThemeSelect } from './Controls';
import { draftOf, recordOf, type Draft, type DraftSettings } from './draft';
import { EnginesSection } from './EnginesSection';
import { draftProblems } from './check';
import { FIELD_GROUPS, isShown, MOBILE_GROUP, type Field } from './fields';
import { HooksSection } from './HooksSection';
import { ModelPicker } from '../models/ModelPicker';
import { MobilePanel } from '../mobile/MobilePanel';
import { TrustedLinksSection } from './TrustedLinksSection';
import { ImagenSection } from './ImagenSection';
import { PriceEditor, PrototypeServersView, TunnelView, WrenkoEditor } from './NestedSettings';
import { Button, PageHeading } from '../lib/controls';

type Outcome = { state: 'idle' } | { state: 'saving' } | { state: 'saved' } | { state: 'failed'; error: string };

// The settings of what this build has (fields.ts leaves out the subsystems not built yet). A save
// is checked here first; then the whole record goes through update_settings, whose answer (the
// whole configuration) becomes what the page shows, and whose error is shown as the backend wrote it.
export function SettingsPage() {
  const config = useConfig();
  const [draft, setDraft] = useState<Draft | null>(() => (config ? draftOf(config.settings) : null));
  const [outcome, setOutcome] = useState<Outcome>({ state: 'idle' });

  // The page may open before get_config has answered.
  useEffect(() => {
    if (!draft && config) setDraft(draftOf(config.settings));
  }, [config]);
  // Leaving with edits not saved asks first, as the agent configuration's editors do.
  const { prompt, guard } = useLeaveGuard();
  useEffect(() => guardPageLeave((then) => guard.leave(then)), [guard]);

  if (!config || !draft) return <p class="muted">正在加载配置…</p>;
  const stored = config.settings;

  function edit(next: Partial<Draft>) {
    setDraft((d) => (d ? { ...d, ...next } : d));
    setOutcome((o) => (o.state === 'saved' ? { state: 'idle' } : o));
  }
  function set<K extends keyof DraftSettings>(key: K, value: DraftSettings[K]) {
    setDraft((d) => (d ? { ...d, settings: { ...d.settings, [key]: value } } : d));
    setOutcome((o) => (o.state === 'saved' ? { state: 'idle' } : o));
  }

  async function save() {
    if (!draft) return;
    const problems = draftProblems(draft);
    if (problems.length > 0) {
      setOutcome({ state: 'failed', error: problems.join('\n') });
      return;
    }
    setOutcome({ state: 'saving' });
    try {
      const answer = await updateSettings(recordOf(draft, stored));
      configStore.set(answer);
      setDraft(draftOf(answer.settings));
      setOutcome({ state: 'saved' });
    } catch (e) {
      setOutcome({ state: 'failed', error: errorText(e) });
    }
  }

  const s = draft.settings;
  return (
    // noValidate: the page's own checks say in Chinese what is wrong, the browser's would not.
    <form
      class="settings-page"
      aria-label="设置"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <UnsavedProvider guard={guard}>
        <DirtyMark dirty={!sameValue(draft, draftOf(stored))} />
      </UnsavedProvider>
      {prompt}
      <PageHeading title="设置" class="page-title" />
      {FIELD_GROUPS.map((group) => (
        <section key={group.title} class="settings-group">
          <h2>{group.title}</h2>
          {group.fields.map((field) => (
            <FieldRow key={field.key} field={field} settings={s} set={set} />
          ))}
          {group.title === MOBILE_GROUP && <MobilePanel />}
        </section>
      ))}
      <HooksSection />
      <TrustedLinksSection />
      <EnginesSection agyPath={stored.agyPath} />
      <section class="settings-group">
        <h2>Wrenko 本地模型网关</h2>
        <WrenkoEditor value={s.wrenko} onChange={(wrenko) => set('wrenko', wrenko)} />
      </section>
      <section class="settings-group">
        <h2>模型价格</h2>
        <p class="hint">用于估算用量费用；估算不低于 CLI 记录的费用，既无价格也无记录的模型不计入。</p>
        <PriceEditor rows={draft.prices} onChange={(prices) => edit({ prices })} />
      </section>
      {isShown('tunnel') && (
        <section class="settings-group">
          <h2>隧道</h2>
          <TunnelView settings={stored} />
        </section>
      )}
      {isShown('imagen') && <ImagenSection />}
      {isShown('prototypeServers') && (
        <section class="settings-group">
          <h2>原型发布服务器</h2>
          <PrototypeServersView servers={stored.prototypeServers ?? []} />
        </section>
      )}
      {/* Kept in view, so that a backend error is seen wherever the page was scrolled to. */}
      <div class="settings-footer">
        {outcome.state === 'failed' && <ErrorAlert>{outcome.error}</ErrorAlert>}
        <div class="settings-actions">
          <Button type="submit" kind="primary" disabled={outcome.state === 'saving'}>
            保存设置
          </Button>
          {outcome.state === 'saving' && <span class="muted">正在保存…</span>}
          {outcome.state === 'saved' && (
            <span class="save-ok" role="status">
              设置已保存
            </span>
          )}
        </div>
      </div>
    </form>
  );
}

function DirtyMark({ dirty }: { dirty: boolean }) {
  useUnsaved('设置', dirty);
  return null;
}

function FieldRow({
  field,
  settings,
  set,
}: {
  field: Field;
  settings: DraftSettings;
  set: <K extends keyof DraftSettings>(key: K, value: DraftSettings[K]) => void;
}) {
  const id = `setting-${field.key}`;
  const value = settings[field.key];
  let control;
  switch (field.kind) {
    case 'switch':
      control = <Switch id={id} checked={value === true} onChange={(on) => set(field.key, on as never)} />;
      break;
    case 'port':
      control = (
        <NumberField id={id} integer value={value as number | null} onChange={(n) => set(field.key, n as never)} />
      );
      break;
    case 'theme':
      control = <ThemeSelect id={id} value={String(value)} onChange={(t) => set(field.key, t as never)} />;
      break;
    case 'text':
      control = <TextField id={id} value={String(value ?? '')} onChange={(t) => set(field.key, t as never)} />;
      break;
    case 'model':
      control = <ModelPicker id={id} value={String(value ?? '')} onChange={(t) => set(field.key, t as never)} />;
      break;
  }
  return (
    <div class="setting-row" data-key={field.key}>
      <label for={id}>{field.label}</label>
      {control}
      {field.hint && <p class="hint">{field.hint}</p>}
    </div>
  );
}
