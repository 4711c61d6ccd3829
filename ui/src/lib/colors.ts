import type { ColorLabel } from "../types/contracts";

/** The colour labels of setlist lines, in the order of the editor's picker. */
export const COLORS: readonly ColorLabel[] = ["red", "orange", "yellow", "green", "blue", "purple", "grey"];

/** Each label's dot, the same in every appearance, so a label means one thing everywhere. */
export const SWATCH: Record<ColorLabel, string> = {
  red: "oklch(63.7% .237 25.331)",
  orange: "oklch(70.5% .213 47.604)",
  yellow: "oklch(79.5% .184 86.047)",
  green: "oklch(72.3% .219 149.579)",
  blue: "oklch(62.3% .214 259.815)",
  purple: "oklch(62.7% .265 303.9)",
  grey: "oklch(55.2% .016 285.938)",
};
