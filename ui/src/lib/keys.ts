// The rules behind the shell's key listeners: which targets excuse a press, and where a seek
// key aims.

/** An input, a text area or editable content: nothing fires while the musician types. */
export function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const tag = target.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || (target as HTMLElement).isContentEditable === true;
}

/** A button already toggles itself on Space; a Space shortcut on top would also start the transport. */
export function answersToSpace(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.tagName.toLowerCase() === "button" || target.getAttribute("role") === "button" || isTextEntry(target);
}

/** Sliders, selects and range inputs already move on arrows; a global arrow would move two things at once. */
export function answersToArrows(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const tag = target.tagName.toLowerCase();
  return (
    target.getAttribute("role") === "slider" ||
    tag === "select" ||
    (tag === "input" && (target as HTMLInputElement).type === "range") ||
    isTextEntry(target)
  );
}

/**
 * Where one seek press aims, or null when it would not move. Forward is held to the song's
 * length when the length is known; while it is still 0 the press steps on unbounded (the core
 * holds it to the length once it knows one) rather than landing on frame 0, the top of the song.
 */
export function seekTarget(direction: "forward" | "backward", from: number, step: number, duration: number): number | null {
  const target = direction === "forward" ? (duration > 0 ? Math.min(duration, from + step) : from + step) : Math.max(0, from - step);
  return target === from ? null : target;
}
