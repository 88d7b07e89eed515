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
