import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { errorText, listen, openDialog } from '../bridge';
import { IMAGEN_SETTINGS_UPDATED } from '../events';
import type { ImagenSettingsView, ImagenStylePresetView } from '../events';
import { Button, Field, Input, Select, TextArea, Toolbar } from '../lib/controls';
import { ErrorAlert } from '../lib/ErrorAlert';
import { isString, useKeptState } from '../lib/kept';
import { useAction } from '../lib/useAction';
import { imagenSettingsGet } from '../settings/imagen_api';
import { addRefBytes, addRefFile, addRefUrl, submitTask } from './api';
import type { ImagenMessage, ImagenRefImage, ImagenTask } from './api';
import { RefTile } from './pictures';
import { SizeBox } from './SizeBox';

export type Submitted = (
  conversationId: string,
  task: ImagenTask,
  message: Omit<ImagenMessage, 'id' | 'role' | 'taskId' | 'createdAt'>,
) => void;

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((ok, fail) => {
    const reader = new FileReader();
    reader.onload = () => ok(String(reader.result));
    reader.onerror = () => fail('读取图片失败');
    reader.readAsDataURL(file);
  });
}

export function Composer({
  conversationId,
  refs,
  setRefs,
  onSubmitted,
}: {
  conversationId: string;
  refs: ImagenRefImage[];
  setRefs: (update: (list: ImagenRefImage[]) => ImagenRefImage[]) => void;
  onSubmitted: Submitted;
}) {
  const [settings, setSettings] = useState<ImagenSettingsView | null>(null);
  const [prompt, setPrompt] = useKeptState('quelt.imagen.prompt', '', isString);
  const [presetId, setPresetId] = useState('');
  const [model, setModel] = useState('');
  const [size, setSize] = useState('');
  const [count, setCount] = useState(0);
  const [link, setLink] = useState('');
  const submit = useAction();
  const promptField = useRef<HTMLTextAreaElement>(null);

  useLayoutEffect(() => promptField.current?.focus(), [conversationId]);
  useEffect(() => {
    imagenSettingsGet().then(setSettings, () => setSettings(null));
    return listen(IMAGEN_SETTINGS_UPDATED, setSettings);
  }, []);

  const presets: ImagenStylePresetView[] = (settings?.stylePresets ?? []).filter((p) => p.enabled);
  const n = count > 0 ? count : Math.min(4, Math.max(1, settings?.defaultN ?? 1));

  const addRef = (adding: Promise<ImagenRefImage>) => {
    submit.setError(null);
    adding.then(
      (ref) => setRefs((list) => (list.some((r) => r.id === ref.id) ? list : [...list, ref])),
      (e) => submit.setError(errorText(e)),
    );
  };
  const addPictures = (files: FileList | null | undefined) => {
    let added = false;
    for (const file of Array.from(files ?? [])) {
      if (!file.type.startsWith('image/')) continue;
      added = true;
      addRef(readAsDataUrl(file).then((url) => addRefBytes(file.name, url)));
    }
    return added;
  };
  const addLink = () => {
    addRef(addRefUrl(link));
    setLink('');
  };

  const generate = () =>
    submit.run(async () => {
      const preset = presets.find((p) => p.id === presetId);
      const task = await submitTask({
        prompt,
        model: model.trim(),
        size: size.trim(),
        n,
        refImages: refs.map((r) => (r.url !== '' ? r.url : r.path)),
        stylePresetId: presetId,
        conversationId,
      });
      onSubmitted(conversationId, task, {
        prompt: prompt.trim(),
        stylePresetId: presetId,
        refImages: refs,
        params: { model: task.model, size: task.size, n: task.n, styleName: task.styleName || preset?.name || '' },
      });
      setPrompt('');
      setRefs(() => []);
      promptField.current?.focus();
    });

  const onSubmit = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    generate();
  };

  return (
    <form
      class="imagen-composer"
      aria-label="生成图片"
      onSubmit={onSubmit}
      onPaste={(e) => {
        if (addPictures(e.clipboardData?.files)) e.preventDefault();
      }}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        if (addPictures(e.dataTransfer?.files)) return;
        const dropped = (e.dataTransfer?.getData('text/uri-list') || e.dataTransfer?.getData('text/plain') || '').split('\n')[0].trim();
        if (dropped !== '') addRef(addRefUrl(dropped));
      }}
    >
      <label class="imagen-prompt-label field-label" for="imagen-prompt">
        提示词
      </label>
      <TextArea
        id="imagen-prompt"
        controlRef={promptField}
        rows={3}
        value={prompt}
        placeholder="描述想要的画面，可粘贴或拖入参考图；Ctrl+Enter 生成"
        onInput={(e) => setPrompt((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            generate();
          }
        }}
      />
      {refs.length > 0 && (
        <ul class="imagen-refs" aria-label="参考图">
          {refs.map((r) => (
            <li key={r.id}>
              <RefTile image={r} onRemove={() => setRefs((list) => list.filter((x) => x.id !== r.id))} />
            </li>
          ))}
        </ul>
      )}
      <div class="imagen-options">
        <Field inline label="风格">
          <Select value={presetId} onChange={(e) => setPresetId((e.target as HTMLSelectElement).value)}>
            <option value="">无</option>
            {presets.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </Select>
        </Field>
        <Field inline label="模型">
          <Input value={model} placeholder={settings?.model ?? ''} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
        </Field>
        <Field inline label="数量">
          <Select value={String(n)} onChange={(e) => setCount(Number((e.target as HTMLSelectElement).value))}>
            {[1, 2, 3, 4].map((k) => (
              <option key={k} value={String(k)}>
                {k}
              </option>
            ))}
          </Select>
        </Field>
      </div>
      <SizeBox text={size} setText={setSize} placeholder={settings?.size} />
      <Toolbar class="imagen-ref-adders">
        <Button
          onClick={() =>
            openDialog({ title: '选择参考图' }).then(
              (path) => path !== null && addRef(addRefFile(path)),
              (e) => submit.setError(errorText(e)),
            )
          }
        >
          从文件添加参考图
        </Button>
        <Input
          aria-label="图片链接"
          value={link}
          placeholder="https://…"
          onInput={(e) => setLink((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              if (link.trim() !== '') addLink();
            }
          }}
        />
        <Button disabled={link.trim() === ''} onClick={addLink}>
          添加链接
        </Button>
      </Toolbar>
      {submit.error !== null && <ErrorAlert>{submit.error}</ErrorAlert>}
      <Button type="submit" kind="primary" class="imagen-generate" disabled={submit.busy}>
        {submit.busy ? '提交中…' : '生成'}
      </Button>
    </form>
  );
}
