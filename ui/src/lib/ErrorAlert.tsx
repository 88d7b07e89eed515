import { toChildArray, type ComponentChildren } from 'preact';
import { explainError } from './errorText';

// An error as the pages show it: announced to assistive technology as soon as it appears; text
// from outside the app (system, git, JSON reader) carries its Chinese explanation.
export function ErrorAlert({ children }: { children: ComponentChildren }) {
  return (
    <div class="error" role="alert">
      {toChildArray(children).map((c) => (typeof c === 'string' ? explainError(c) : c))}
    </div>
  );
}
