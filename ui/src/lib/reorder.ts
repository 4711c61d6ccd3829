// Reordering setlist lines by dragging: where a pointer height falls between the drawn lines,
// and what index the core's move takes for it.

/** A drawn line's vertical extent in window coordinates, or null when the line is not drawn. */
export interface LineBox {
  top: number;
  height: number;
}

/**
 * The gap a pointer height falls in, 0..n: gap 0 is above the first line, gap k is between
 * line k-1 and line k. Each drawn line counts when the height is past its midpoint.
 */
export function gapAt(y: number, boxes: readonly (LineBox | null)[]): number {
  let gap = 0;
  for (const box of boxes) {
    if (box && y > box.top + box.height / 2) gap++;
  }
  return gap;
}

/**
 * The index a line moved from `from` into `gap` takes in the list without it, or null when it
 * would land where it is. The core's move takes the index after the line has been lifted out,
 * and a gap below the line's own place closes up by one when it is lifted, so every gap 0..n
 * gives an index 0..n-1 (the very end of the set is n-1, never n).
 */
export function moveIndexForGap(from: number, gap: number): number | null {
  const to = gap > from ? gap - 1 : gap;
  return to === from ? null : to;
}
