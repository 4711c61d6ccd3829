// The application's own settings (appearance and key bindings), owned by the core and cached in
// local storage so the first frame already draws them. The core's answer always wins.
import { create } from "zustand";
import type { AppSettings, Theme } from "../types/contracts";
import { engineBridge } from "../lib/ipc";
import { cacheTheme, cachedTheme, isTheme } from "../lib/theme";
import { DEFAULT_BINDINGS, cacheKeybindings, cachedKeybindings } from "../lib/shortcuts";

export interface SettingsState {
  theme: Theme;
  keybindings: Record<string, string>;
  refresh(): Promise<void>;
  setTheme(theme: Theme): Promise<void>;
  setKeybinding(action: string, binding: string | null): Promise<void>;
  resetKeybindings(): Promise<void>;
  bindingFor(action: string): string;
}

function bindingsOf(answer: AppSettings | null | undefined): Record<string, string> | null {
  const k = answer?.keybindings;
  if (!k || typeof k !== "object") return null;
  const out: Record<string, string> = {};
  for (const [a, v] of Object.entries(k)) if (typeof v === "string") out[a] = v;
  return out;
}

export const useSettings = create<SettingsState>()((set, get) => {
  function take(answer: AppSettings | null | undefined) {
    const patch: Partial<SettingsState> = {};
    if (isTheme(answer?.theme)) {
      cacheTheme(answer.theme);
      patch.theme = answer.theme;
    }
    const keybindings = bindingsOf(answer);
    if (keybindings) {
      cacheKeybindings(keybindings);
      patch.keybindings = keybindings;
    }
    set(patch);
  }
  function takeBindings(keybindings: Record<string, string>) {
    cacheKeybindings(keybindings);
    set({ keybindings });
  }
  return {
    theme: cachedTheme() ?? "dark",
    keybindings: cachedKeybindings(),

    // A failure keeps what the window has: an appearance is never worth a banner.
    refresh: async () => {
      try {
        take(await engineBridge().appSettings());
      } catch {
        /* keeps the cached or default settings */
      }
    },
    setTheme: async (theme) => {
      cacheTheme(theme);
      set({ theme });
      try {
        take(await engineBridge().setTheme(theme));
      } catch {
        /* the chosen theme stays for the window's life */
      }
    },
    setKeybinding: async (action, binding) => {
      const next = { ...get().keybindings };
      if (binding === null) delete next[action];
      else next[action] = binding;
      takeBindings(next);
      try {
        take(await engineBridge().setKeybinding(action, binding));
      } catch {
        /* the binding applied at once stays in force */
      }
    },
    resetKeybindings: async () => {
      takeBindings({});
      try {
        take(await engineBridge().resetKeybindings());
      } catch {
        /* every key stays at its default for the window's life */
      }
    },
    // Only the maps' own entries count: a name such as "toString" is not an action and has no key.
    bindingFor: (action) => {
      const custom = get().keybindings;
      if (Object.hasOwn(custom, action)) return custom[action];
      return Object.hasOwn(DEFAULT_BINDINGS, action) ? DEFAULT_BINDINGS[action] : "";
    },
  };
});
