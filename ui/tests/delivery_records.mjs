// A delivery task as the backend lists it, for the fake backends of the delivery pages' tests.
export const deliveryTask = (id, stage, more = {}) => ({
  id,
  projectPath: '/work/p',
  goal: `目标 ${id}`,
  stage,
  detail: `说明 ${id}`,
  worktree: null,
  commit: null,
  verification: null,
  review: null,
  scheduled: false,
  codingEngine: 'agy',
  reviewEngine: 'agy',
  repairs: 0,
  ...more,
});

// The stand-in agy's print-mode answer carrying `structured` as its structured output.
export const agyAnswer = (structured) => `out ${JSON.stringify({ status: 'SUCCESS', response: '', structured_output: structured })}`;

// An implementer run that writes src/readme.txt and reports its one acceptance item done.
export const README_ITEM = 'src/readme.txt 存在且非空';
export const WRITE_README = [
  'write src/readme.txt 中文说明',
  agyAnswer({ summary: '添加了 src/readme.txt', acceptance: [{ item: README_ITEM, status: 'done', evidence: '文件已写入' }] }),
].join('\n');
