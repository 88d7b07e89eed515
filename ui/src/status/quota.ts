import { listen } from '../bridge';
import { SESSION_STATUS } from '../events';
import { createStore, useStore } from '../state/store';
import { getAccountQuota, type AccountQuota } from './api';
import type { SessionStatus } from './status';

// The account's quota as the agy status line last reported it. The backend keeps it in a file
// that each status line rewrites; it is read at start and again shortly after status-line reports.

// Status lines come several times a second while an agent works: at most one read in this time.
const REREAD_MS = 2000;

export { tierLabel } from './tier_labels';

export const accountQuota = createStore<AccountQuota | null>(null);

function read(): void {
  getAccountQuota().then(
    (q) => accountQuota.set(q),
    () => {},
  );
}

let started = false;
let lastRead = 0;
let timer: ReturnType<typeof setTimeout> | null = null;

export function followQuota(): void {
  if (started) return;
  started = true;
  read();
  listen(SESSION_STATUS, (r) => {
    if (r?.event !== 'StatusLine' || timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      lastRead = Date.now();
      read();
    }, Math.max(0, lastRead + REREAD_MS - Date.now()));
  });
}

export function useQuota(): AccountQuota | null {
  followQuota();
  return useStore(accountQuota);
}
