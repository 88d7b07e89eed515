import { invoke, listen, type Unlisten } from './bridge';

// The backend asks before it quits (`app-quitting` with the attempt number) and waits for the
// front end to say it has saved. Nothing is held here yet, so the answer is immediate.
export function answerQuitRequests(): Unlisten {
  return listen<number>('app-quitting', (attemptId) => {
    invoke('quit_ready', { attemptId }).catch((error) => {
      console.error('quit_ready', error);
    });
  });
}
