// A long list drawn only where it can be seen. A set of a thousand lines drawn whole is tens of
// thousands of elements, which the web view takes seconds to make, style and lay out, and every
// answer to the page waits behind that. Here the list keeps its full height, so the scroll bar
// and the wheel behave as over the whole list, and only the rows in view (with a screenful around
// them) are drawn, each placed where it would be. Rows that must not go while out of view (the one
// holding the keyboard, one being dragged, one with its details open) are kept drawn.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

export interface PlacedRow {
  index: number;
  /** Its distance from the top of the list, in pixels. */
  top: number;
}

export interface RowsInView {
  /** For the element that scrolls. */
  scroller: (element: HTMLElement | null) => void;
  /** Whether the element that scrolls is drawn, so that `show` can scroll it. */
  ready: boolean;
  /** For each drawn row's element, with its key: its height is measured from then on. */
  measured: (key: string, element: HTMLElement | null) => void;
  /** The height of every row together, in pixels. */
  total: number;
  /** The rows to draw, in list order. */
  drawn: PlacedRow[];
  /** Where a row is, drawn or not: its top and height in pixels from the list's top. */
  place(index: number): { top: number; height: number };
  /** Scrolls the list so that the row is seen, in the middle of the view or just within it. */
  show(index: number, where: "center" | "nearest", smooth?: boolean): void;
}

/** `rems` of the root font's size, in pixels: a row's height before it is measured. */
export function remPixels(rems: number): number {
  const root = typeof document === "undefined" ? NaN : parseFloat(getComputedStyle(document.documentElement).fontSize);
  return rems * (Number.isFinite(root) && root > 0 ? root : 16);
}

/** How far beyond the view rows are drawn, above and below, in pixels. */
const AROUND_PX = 600;

/** The first index whose row ends below `y`, from the rows' tops (one more entry: the total). */
export function firstEndingBelow(tops: readonly number[], y: number): number {
  let lo = 0;
  let hi = tops.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/**
 * The indices to draw: those of the rows between `from` and `to` pixels, and the kept ones, in
 * order. `tops` holds each row's top and, last, the total.
 */
export function indicesToDraw(tops: readonly number[], from: number, to: number, kept: readonly number[]): number[] {
  const count = tops.length - 1;
  if (count <= 0) return [];
  const first = firstEndingBelow(tops, Math.max(0, from));
  const out: number[] = [];
  for (let i = first; i < count && tops[i] < to; i++) out.push(i);
  const extra = kept.filter((i) => i >= 0 && i < count && (out.length === 0 || i < out[0] || i > out[out.length - 1]));
  if (extra.length === 0) return out;
  return [...new Set([...out, ...extra])].sort((a, b) => a - b);
}

/**
 * `keys` name the rows in order (a row keeps its measured height when it moves); `estimate` is the
 * height of a row not measured yet; `keep` lists the indices to draw wherever they are.
 */
export function useRowsInView(keys: readonly string[], estimate: number, keep: readonly number[] = []): RowsInView {
  const [box, setBox] = useState<HTMLElement | null>(null);
  const heights = useRef(new Map<string, number>());
  const [measures, setMeasures] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });

  // Heights as the web view lays the rows out, measured before the frame is drawn: a row that
  // grows (its details opened) moves the rows below it.
  const rows = useRef(new Map<string, HTMLElement>());
  const observer = useRef<ResizeObserver | null>(null);
  useEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    const o = new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        const key = (entry.target as HTMLElement).dataset.rowKey;
        if (key === undefined) continue;
        const height = entry.borderBoxSize?.[0]?.blockSize ?? (entry.target as HTMLElement).offsetHeight;
        if (height > 0 && heights.current.get(key) !== height) {
          heights.current.set(key, height);
          changed = true;
        }
      }
      if (changed) setMeasures((n) => n + 1);
    });
    observer.current = o;
    for (const row of rows.current.values()) o.observe(row);
    return () => {
      o.disconnect();
      observer.current = null;
    };
  }, []);

  const measured = useCallback((key: string, row: HTMLElement | null) => {
    const was = rows.current.get(key);
    if (was === row) return;
    if (was) {
      observer.current?.unobserve(was);
      rows.current.delete(key);
    }
    if (row) {
      row.dataset.rowKey = key;
      rows.current.set(key, row);
      observer.current?.observe(row);
    }
  }, []);

  // Made again at every drawing: a thousand sums cost nothing, and a set changed in place is
  // still placed as it now is. `measures` only makes a new measurement draw again.
  void measures;
  const tops = new Array<number>(keys.length + 1);
  let y = 0;
  for (let i = 0; i < keys.length; i++) {
    tops[i] = y;
    y += heights.current.get(keys[i]) ?? estimate;
  }
  tops[keys.length] = y;

  // Where the list is scrolled to and how much of it is seen: read once laid out, then after each
  // scroll (once per frame however many scroll events come) and each change of the view's size.
  useLayoutEffect(() => {
    if (!box) return;
    const read = () => {
      // Where nothing is laid out yet, the window's height stands in for the view's.
      const height = box.clientHeight || window.innerHeight;
      setView((v) => (v.top === box.scrollTop && v.height === height ? v : { top: box.scrollTop, height }));
    };
    read();
    let frame: number | null = null;
    const onScroll = () => {
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        read();
      });
    };
    box.addEventListener("scroll", onScroll, { passive: true });
    const sized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(read);
    sized?.observe(box);
    return () => {
      box.removeEventListener("scroll", onScroll);
      sized?.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [box]);

  const drawn = indicesToDraw(tops, view.top - AROUND_PX, view.top + view.height + AROUND_PX, keep).map((index) => ({
    index,
    top: tops[index],
  }));

  const place = (index: number) => {
    const i = Math.max(0, Math.min(index, tops.length - 1));
    return { top: tops[i], height: (tops[i + 1] ?? tops[i]) - tops[i] };
  };

  const show = (index: number, where: "center" | "nearest", smooth = false) => {
    if (!box || index < 0 || index >= tops.length - 1) return;
    const { top, height } = place(index);
    const seen = box.clientHeight;
    let to: number;
    if (where === "center") {
      to = top - (seen - height) / 2;
    } else if (top < box.scrollTop) {
      to = top;
    } else if (top + height > box.scrollTop + seen) {
      to = top + height - seen;
    } else {
      return;
    }
    box.scrollTo?.({ top: Math.max(0, to), behavior: smooth ? "smooth" : "auto" });
  };

  return { scroller: setBox, ready: box !== null, measured, total: tops[keys.length], drawn, place, show };
}
