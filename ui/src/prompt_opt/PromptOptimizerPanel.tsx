import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from '../lib/ErrorAlert';
import { ModelPicker } from '../models/ModelPicker';
import { updateSettings } from '../settings/api';
import { configStore, useConfig } from '../state/config';
import { focusDraft, sendLine, setDraft } from '../terminal/drafts';
import { terminalScreen } from '../terminal/registry';
import { optimizePrompt, type OptimizeReq } from './api';
import { Button, Input, TextArea } from '../lib/controls';
import './prompt_opt.css';

type Run = { state: 'idle' } | { state: 'busy'; revising: boolean } | { state: 'failed'; error: string };

// Turns a rough idea into a complete instruction for the agent of one agy tab, revises it on
// feedback, and hands it to the tab's draft box or straight to its terminal.
export function PromptOptimizerPanel({ tabId, tabName, onClose }: { tabId: string; tabName: string; onClose: () => void }) {
  const config = useConfig();
  const stored = config?.settings.promptOptimizerModel ?? '';
  const [raw, setRaw] = useState('');
  const [withContext, setWithContext] = useState(false);
  const [model, setModel] = useState('');
  const [result, setResult] = useState('');
  const [feedback, setFeedback] = useState('');
  const [run, setRun] = useState<Run>({ state: 'idle' });
  const [notice, setNotice] = useState<string | null>(null);
  const busy = run.state === 'busy';
  const rawBox = useRef<HTMLTextAreaElement>(null);
  // Opening the panel is asking to type the idea.
  useLayoutEffect(() => rawBox.current?.focus(), []);

  // The latest choice becomes the setting, so the next optimisation (here or from the phone) uses it.
  const remember = async (chosen: string) => {
    const current = configStore.get();
    if (!chosen || !current || current.settings.promptOptimizerModel === chosen) return;
    configStore.set(await updateSettings({ ...current.settings, promptOptimizerModel: chosen }));
  };

  const optimize = async (revising: boolean) => {
    setRun({ state: 'busy', revising });
    setNotice(null);
    const req: OptimizeReq = { raw, model: model.trim() };
    if (withContext) req.context = terminalScreen(tabId).join('\n');
    if (revising) {
      req.feedback = feedback;
      req.previous = result;
    }
    try {
      const text = await optimizePrompt(req);
      setResult(text);
      if (revising) setFeedback('');
      setRun({ state: 'idle' });
    } catch (e) {
      setRun({ state: 'failed', error: errorText(e) });
      return;
    }
    try {
      await remember(model.trim());
    } catch (e) {
      setNotice(`未能保存所选模型：${errorText(e)}`);
    }
  };

  const fill = () => {
    setDraft(tabId, result);
    focusDraft(tabId);
  };
  const send = async () => {
    setNotice(null);
    try {
      await sendLine(tabId, result);
      setNotice('已发送到终端');
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  return (
    <section class="prompt-optimizer" aria-label="提示词优化">
      <header class="prompt-optimizer-head">
        <h2>提示词优化 · {tabName}</h2>
        <Button aria-label="关闭提示词优化" onClick={onClose}>
          ×
        </Button>
      </header>
      <label for="optimizer-raw">原始想法</label>
      <TextArea
        id="optimizer-raw"
        controlRef={rawBox}
        rows={2}
        value={raw}
        placeholder="用几句话写下想让智能体做什么"
        onInput={(e) => setRaw(e.currentTarget.value)}
      />
      <div class="prompt-optimizer-row">
        <label>
          <input type="checkbox" checked={withContext} onChange={(e) => setWithContext(e.currentTarget.checked)} />
          附带终端当前内容作为上下文
        </label>
      </div>
      <div class="prompt-optimizer-row">
        <label for="optimizer-model">模型</label>
        <ModelPicker
          id="optimizer-model"
          value={model}
          onChange={setModel}
          placeholder={stored ? `留空使用设置中的 ${stored}` : '留空使用设置中的模型'}
        />
        <Button kind="primary" disabled={busy || !raw.trim()} onClick={() => void optimize(false)}>
          {busy && !run.revising ? '正在优化…' : '优化'}
        </Button>
      </div>
      {busy && (
        <p class="muted" role="status">
          agy 正在生成，可能需要一两分钟…
        </p>
      )}
      {run.state === 'failed' && <ErrorAlert>{run.error}</ErrorAlert>}
      {result && (
        <>
          <label for="optimizer-result">优化结果</label>
          <TextArea id="optimizer-result" rows={4} value={result} onInput={(e) => setResult(e.currentTarget.value)} />
          <div class="prompt-optimizer-row">
            <Input
              type="text"
              aria-label="修改意见"
              placeholder="哪里需要调整？"
              value={feedback}
              onInput={(e) => setFeedback(e.currentTarget.value)}
            />
            <Button disabled={busy || !feedback.trim() || !raw.trim()} onClick={() => void optimize(true)}>
              {busy && run.revising ? '正在修改…' : '按意见修改'}
            </Button>
          </div>
          <div class="prompt-optimizer-row">
            <Button onClick={fill} disabled={!result.trim()}>
              填入
            </Button>
            <Button onClick={() => void send()} disabled={!result.trim()}>
              发送
            </Button>
          </div>
        </>
      )}
      {notice && (
        <p class="muted" role="status">
          {notice}
        </p>
      )}
    </section>
  );
}
