import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { explainError } from './errorText';

// Brings an element into view inside whatever scrolled panel holds it, each time `key` changes to
// something shown: a message that appears below a panel's clipped edge or above a scrolled side
// panel is a message the user never sees.
export function useInView<T extends HTMLElement>(key: unknown) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    if (key === null || key === undefined || key === false) return;
    ref.current?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [key]);
  return ref;
}

// A refusal or error placed beside the control that caused it and scrolled into view. With
// `onDismiss` it stays until the user closes it (for messages that outlive the next action). Text
// from outside the app carries its Chinese explanation, as in ErrorAlert.
export function InViewAlert({
  message,
  onDismiss,
  children,
}: {
  message: string;
  onDismiss?: () => void;
  children?: ComponentChildren;
}) {
  const ref = useInView<HTMLDivElement>(message);
  return (
    <div ref={ref} class={onDismiss ? 'error in-view-alert dismissible' : 'error in-view-alert'} role="alert">
      {explainError(message)}
      {children}
      {onDismiss && (
        <button type="button" class="in-view-dismiss" aria-label="关闭提示" onClick={onDismiss}>
          ×
        </button>
      )}
    </div>
  );
}

// A success line beside its control, brought into view the same way.
export function InViewStatus({ message, class: extra }: { message: string; class?: string }) {
  const ref = useInView<HTMLParagraphElement>(message);
  return (
    <p ref={ref} class={extra ? `in-view-status ${extra}` : 'in-view-status'} role="status">
      {message}
    </p>
  );
}
