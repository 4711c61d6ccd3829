import type { Theme } from "../types/contracts";
import { readStored, writeStored } from "./storage";

export const THEMES: readonly Theme[] = ["dark", "light", "color"];

export const THEME_LABELS: Record<Theme, { label: string; description: string }> = {
  dark: { label: "Dark", description: "The one this application ships with, and the one a stage always gets." },
  light: { label: "Light", description: "The same interface for a room with a window." },
  color: { label: "Color", description: "Cyberpunk: neon on near-black, for something nicer to look at." },
};

/** Written out rather than read from the tokens: a preview of light drawn in the dark palette would preview nothing. */
export const THEME_SWATCH: Record<Theme, { outer: string; inner: string; band: string }> = {
  dark: { outer: "oklch(0.135 0.008 255)", inner: "oklch(0.28 0.014 255)", band: "oklch(0.72 0.19 145)" },
  light: { outer: "oklch(0.985 0.003 255)", inner: "oklch(0.9 0.007 255)", band: "oklch(0.55 0.16 148)" },
  color: { outer: "oklch(0.1 0.045 300)", inner: "oklch(0.225 0.075 300)", band: "oklch(0.85 0.19 195)" },
};

export const THEME_KEY = "teska.theme";

export function isTheme(value: unknown): value is Theme {
  return value === "dark" || value === "light" || value === "color";
}

/** The theme this web view drew last, or null on a first run or for anything unreadable. */
export function cachedTheme(): Theme | null {
  const v = readStored(THEME_KEY);
  return isTheme(v) ? v : null;
}

export function cacheTheme(theme: Theme): void {
  writeStored(THEME_KEY, theme);
}

/** The appearance drawn: a light one goes dark on stage, where a bright screen blinds. */
export function drawnTheme(theme: Theme, showMode: boolean): Theme {
  return showMode && theme === "light" ? "dark" : theme;
}

export function applyTheme(theme: Theme, showMode: boolean, root: HTMLElement = document.documentElement): void {
  const drawn = drawnTheme(theme, showMode);
  // The dark appearance is the root with nothing on it, so it has one description.
  if (drawn === "dark") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", drawn);
}
