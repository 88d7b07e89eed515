// What the preview's walks share.
import assert from 'node:assert/strict';

// Polls `probe` every 100 ms for 15 s; its first truthy answer, else the test fails naming `what`.
export async function until(probe, what) {
  for (let i = 0; i < 150; i++) {
    const got = await probe();
    if (got) return got;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  assert.fail(`never: ${what}`);
}
