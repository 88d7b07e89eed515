import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Minus } from 'lucide-preact';
import { Button, IconButton, Input } from './controls';
import './commands-editor.css';

const argLabel = (c: number, a: number) => `命令 ${c + 1} 参数 ${a + 1}`;

// Acceptance commands edited as argument lists, one field an argument, never as a shell line.
// A field just added takes the focus so typing lands in it; an argument left empty is removed when
// the focus leaves it, and the page says so.
export function CommandsEditor({ commands, onChange }: { commands: string[][]; onChange: (next: string[][]) => void }) {
  const box = useRef<HTMLFieldSetElement>(null);
  const focusNext = useRef<string | null>(null);
  const [notice, setNotice] = useState('');
  // Layout effect: the focus moves in the same commit, before the next key press arrives.
  useLayoutEffect(() => {
    if (focusNext.current === null) return;
    box.current?.querySelector<HTMLInputElement>(`input[aria-label="${focusNext.current}"]`)?.focus();
    focusNext.current = null;
  });

  const setArg = (c: number, a: number, value: string) =>
    onChange(commands.map((argv, i) => (i === c ? argv.map((x, j) => (j === a ? value : x)) : argv)));
  const addArg = (c: number) => {
    focusNext.current = argLabel(c, commands[c].length);
    setNotice('');
    onChange(commands.map((argv, i) => (i === c ? [...argv, ''] : argv)));
  };
  const removeArg = (c: number, a: number) =>
    onChange(commands.map((argv, i) => (i === c ? argv.filter((_, j) => j !== a) : argv)));
  const dropIfEmpty = (c: number, a: number, value: string) => {
    if (a === 0 || value !== '') return;
    removeArg(c, a);
    setNotice(`已移除命令 ${c + 1} 的空参数 ${a + 1}`);
  };
  const addCommand = () => {
    focusNext.current = argLabel(commands.length, 0);
    onChange([...commands, ['']]);
  };

  return (
    <fieldset class="commands-editor" ref={box}>
      <legend>验收命令（按参数逐项填写，不经 shell）</legend>
      {commands.map((argv, c) => (
        <div class="commands-editor-command" key={c} role="group" aria-label={`验收命令 ${c + 1}`}>
          {argv.map((arg, a) => (
            <span class="commands-editor-arg" key={a}>
              <Input
                aria-label={argLabel(c, a)}
                value={arg}
                placeholder={a === 0 ? '程序' : '参数'}
                spellcheck={false}
                onInput={(e) => setArg(c, a, e.currentTarget.value)}
                onBlur={(e) => dropIfEmpty(c, a, e.currentTarget.value)}
              />
              {argv.length > 1 && (
                <IconButton icon={Minus} label={`删除命令 ${c + 1} 参数 ${a + 1}`} onClick={() => removeArg(c, a)} />
              )}
            </span>
          ))}
          <Button onClick={() => addArg(c)}>
            添加参数
          </Button>
          {commands.length > 1 && (
            <Button onClick={() => onChange(commands.filter((_, i) => i !== c))}>
              删除命令
            </Button>
          )}
        </div>
      ))}
      <Button onClick={addCommand}>
        添加命令
      </Button>
      <p class="commands-editor-notice" role="status">
        {notice}
      </p>
    </fieldset>
  );
}
