// The danger flags of the automatic-task form through the real backend (quelt_ui_harness), as the
// page calls them while the scope and commands are edited.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { harnessBinary, startBackend } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';

test('delivery_flags answers one flag per risky command and scope entry, by code', { skip }, async () => {
  const backend = await startBackend();
  try {
    assert.deepEqual(await backend.invoke('delivery_flags', { scope: [], commands: [] }), []);
    const flags = await backend.invoke('delivery_flags', {
      scope: ['src/', '.github/workflows/ci.yml'],
      commands: [['cargo', 'test'], ['sh', '-c', 'make all'], ['Cargo', 'test']],
    });
    assert.deepEqual(
      flags.map((f) => f.code.split(':').slice(0, 2).join(':')),
      ['command:1', 'command:2', 'scope:1'],
    );
    assert.match(flags[0].message, /^验收命令使用了解释器、shell 或具备联网与破坏能力的程序：sh$/);
    assert.match(flags[1].message, /^验收命令不在常见本地检查命令之内.*：Cargo test$/);
    assert.match(flags[2].code, /^scope:1:[0-9a-f]{16}$/);
    await assert.rejects(backend.invoke('delivery_flags', { scope: [], commands: 'cargo test' }), /commands/);
  } finally {
    await backend.close();
  }
});
