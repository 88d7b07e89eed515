import { quitReady } from './api';
import { listen, type Unlisten } from './bridge';
import { APP_QUITTING } from './events';

// The backend asks before it quits (`app-quitting` with the attempt number) and waits for the
// front end to say it has saved. Whatever registered here is saved first; a saver that hangs
// does not keep the window open, the backend's own fallback ends the wait.
const savers = new Set<() => Promise<void>>();

export function beforeQuit(save: () => Promise<void>): Unlisten {
  savers.add(save);
  return () => {
    savers.delete(save);
  };
}

export function answerQuitRequests(): Unlisten {
  return listen(APP_QUITTING, async (attemptId) => {
    await Promise.allSettled([...savers].map((save) => save()));
    quitReady(attemptId).catch((error) => {
      console.error('quit_ready', error);
    });
  });
}
