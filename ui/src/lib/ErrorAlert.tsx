import type { ComponentChildren } from 'preact';

// An error as the pages show it: announced to assistive technology as soon as it appears.
export function ErrorAlert({ children }: { children: ComponentChildren }) {
  return (
    <div class="error" role="alert">
      {children}
    </div>
  );
}
