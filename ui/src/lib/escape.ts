// Escape cancels an inline confirmation, as it does a dialog. Put on the element that holds the
// confirmation (which holds the focus while it asks).
export function cancelOnEscape(cancel: () => void) {
  return (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopPropagation();
    cancel();
  };
}
