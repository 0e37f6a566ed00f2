/** True when the default context menu may open for this target. */
export function allowsContextMenu(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest("input, textarea, .selectable") !== null;
}

/** Suppresses the browser's context menu everywhere except in text fields and selectable text. */
export function installContextMenuRule(doc: Document = document): () => void {
  const handler = (e: Event) => {
    if (!allowsContextMenu(e.target)) e.preventDefault();
  };
  doc.addEventListener("contextmenu", handler);
  return () => doc.removeEventListener("contextmenu", handler);
}
