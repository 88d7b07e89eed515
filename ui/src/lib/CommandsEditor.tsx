import './commands-editor.css';

// Acceptance commands edited as argument lists, one field an argument, never as a shell line.
export function CommandsEditor({ commands, onChange }: { commands: string[][]; onChange: (next: string[][]) => void }) {
  const setArg = (c: number, a: number, value: string) =>
    onChange(commands.map((argv, i) => (i === c ? argv.map((x, j) => (j === a ? value : x)) : argv)));
  const addArg = (c: number) => onChange(commands.map((argv, i) => (i === c ? [...argv, ''] : argv)));
  const removeArg = (c: number, a: number) =>
    onChange(commands.map((argv, i) => (i === c ? argv.filter((_, j) => j !== a) : argv)));

  return (
    <fieldset class="commands-editor">
      <legend>验收命令（按参数逐项填写，不经 shell）</legend>
      {commands.map((argv, c) => (
        <div class="commands-editor-command" key={c} role="group" aria-label={`验收命令 ${c + 1}`}>
          {argv.map((arg, a) => (
            <span class="commands-editor-arg" key={a}>
              <input
                aria-label={`命令 ${c + 1} 参数 ${a + 1}`}
                value={arg}
                placeholder={a === 0 ? '程序' : '参数'}
                spellcheck={false}
                onInput={(e) => setArg(c, a, e.currentTarget.value)}
              />
              {argv.length > 1 && (
                <button type="button" aria-label={`删除命令 ${c + 1} 参数 ${a + 1}`} onClick={() => removeArg(c, a)}>
                  −
                </button>
              )}
            </span>
          ))}
          <button type="button" onClick={() => addArg(c)}>
            添加参数
          </button>
          {commands.length > 1 && (
            <button type="button" onClick={() => onChange(commands.filter((_, i) => i !== c))}>
              删除命令
            </button>
          )}
        </div>
      ))}
      <button type="button" onClick={() => onChange([...commands, ['']])}>
        添加命令
      </button>
    </fieldset>
  );
}
