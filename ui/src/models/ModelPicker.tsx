import { useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { listModels, type ModelEntry } from './api';
import { Button, Input, Select } from '../lib/controls';
import './models.css';

type Listing = { state: 'idle' } | { state: 'loading' } | { state: 'ready'; models: ModelEntry[] } | { state: 'failed'; error: string };

const GROUPS: { group: string; label: string }[] = [
  { group: 'native', label: 'agy 账号模型' },
  { group: 'wrenko', label: 'Wrenko' },
];

// One model field: free text, or a choice from list_models (the agy account's models, then the
// gateway's). The list is asked for when the field is first used, since listing may run agy.
export function ModelPicker({
  id,
  value,
  onChange,
  label,
  placeholder = '留空使用默认模型',
}: {
  id: string;
  value: string;
  onChange: (model: string) => void;
  label?: string;
  placeholder?: string;
}) {
  const [listing, setListing] = useState<Listing>({ state: 'idle' });

  const fetchList = () => {
    setListing({ state: 'loading' });
    listModels().then(
      (models) => setListing({ state: 'ready', models }),
      (e) => setListing({ state: 'failed', error: errorText(e) }),
    );
  };
  const load = () => {
    if (listing.state === 'idle') fetchList();
  };
  const models = listing.state === 'ready' ? listing.models : [];
  const known = models.some((m) => m.id === value);

  return (
    <div class="model-picker" data-listing={listing.state}>
      <Input
        id={id}
        name={id}
        type="text"
        aria-label={label}
        value={value}
        placeholder={placeholder}
        spellcheck={false}
        autoComplete="off"
        onFocus={load}
        onInput={(e) => onChange(e.currentTarget.value)}
      />
      <Select
        aria-label={label ? `${label}列表` : '模型列表'}
        value={known ? value : ''}
        onFocus={load}
        onPointerDown={load}
        onChange={(e) => onChange(e.currentTarget.value)}
      >
        <option value="">{listing.state === 'loading' ? '正在加载模型…' : '从列表选择…'}</option>
        {GROUPS.map(({ group, label: groupLabel }) => {
          const inGroup = models.filter((m) => m.group === group);
          return (
            inGroup.length > 0 && (
              <optgroup key={group} label={groupLabel}>
                {inGroup.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.displayName || m.id}
                  </option>
                ))}
              </optgroup>
            )
          );
        })}
      </Select>
      {listing.state === 'loading' && (
        <span class="muted model-picker-note" role="status">
          正在加载模型列表…
        </span>
      )}
      {listing.state === 'failed' && (
        <span class="model-picker-error" role="alert">
          无法加载模型列表：{listing.error}
          <Button kind="quiet" class="link-button" onClick={fetchList}>
            重试
          </Button>
        </span>
      )}
    </div>
  );
}
