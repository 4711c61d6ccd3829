import { readStored, writeStored } from "./storage";

/** How far one press of a seek key moves the play head, in seconds. */
export const SEEK_SECONDS = 5;

export interface ShortcutAction {
  id: string;
  label: string;
  description: string;
  context?: string;
  defaultBinding: string;
}

export const SHORTCUT_ACTIONS: readonly ShortcutAction[] = [
  { id: "playPause", label: "Play / Pause", description: "Starts or stops the loaded song.", defaultBinding: "Space" },
  {
    id: "restartTrack",
    label: "Restart track",
    description: "Seeks the loaded song back to its very start, without changing play or pause.",
    defaultBinding: "R",
  },
  {
    id: "seekBackward",
    label: "Back a few seconds",
    description: `Moves the play head ${SEEK_SECONDS} seconds back in the loaded song. Hold it to keep going.`,
    defaultBinding: "Left",
  },
  {
    id: "seekForward",
    label: "Forward a few seconds",
    description: `Moves the play head ${SEEK_SECONDS} seconds on in the loaded song. Hold it to keep going.`,
    defaultBinding: "Right",
  },
  { id: "nextSong", label: "Next song", description: "Advances to the next song in the current setlist.", defaultBinding: "Down" },
  {
    id: "previousSong",
    label: "Previous song",
    description: "Goes back to the previous song in the current setlist.",
    defaultBinding: "Up",
  },
  {
    id: "addMarker",
    label: "Add marker",
    description: "Marks the spot the play head is on and opens it to be named.",
    context: "Song loaded, not on stage",
    defaultBinding: "M",
  },
  { id: "toggleMetronome", label: "Click track", description: "Turns the click track on or off.", defaultBinding: "C" },
];

export const DEFAULT_BINDINGS: Record<string, string> = Object.fromEntries(
  SHORTCUT_ACTIONS.map((a) => [a.id, a.defaultBinding]),
);

/** Key names written differently from the keyboard event's own, by the lower-cased name. */
export const NAMED_KEYS: Record<string, string> = {
  " ": "Space",
  arrowup: "Up",
  arrowdown: "Down",
  arrowleft: "Left",
  arrowright: "Right",
  escape: "Esc",
};

type KeyLike = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

/** A press written down: modifiers always in the order Ctrl, Cmd, Alt, Shift, then the key. */
export function bindingFromEvent(event: KeyLike): string {
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.metaKey) parts.push("Cmd");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  const key = event.key ?? "";
  const named = NAMED_KEYS[key.toLowerCase()];
  parts.push(named ?? (key.length === 1 ? key.toUpperCase() : key));
  return parts.join("+");
}

export function eventMatchesBinding(event: KeyLike, binding: string): boolean {
  return bindingFromEvent(event) === binding;
}

export function isBareModifier(event: Pick<KeyboardEvent, "key">): boolean {
  return ["Control", "Meta", "Alt", "Shift"].includes(event.key);
}

function platformName(): string {
  const nav = globalThis.navigator as (Navigator & { userAgentData?: { platform?: string } }) | undefined;
  return nav?.userAgentData?.platform ?? nav?.platform ?? "";
}

export function displayBinding(binding: string, platform: string = platformName()): string {
  const parts = binding.split("+");
  if (/mac|iphone|ipad/i.test(platform)) {
    const mac: Record<string, string> = { Cmd: "⌘", Alt: "⌥", Shift: "⇧" };
    return parts.map((p) => mac[p] ?? p).join("");
  }
  return parts.map((p) => (p === "Cmd" ? "Ctrl" : p)).join("+");
}

export const KEYBINDINGS_KEY = "teska.keybindings";

export function cachedKeybindings(): Record<string, string> {
  const text = readStored(KEYBINDINGS_KEY);
  if (text === null) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    const out: Record<string, string> = {};
    for (const [k, v] of Object.entries(parsed)) if (typeof v === "string") out[k] = v;
    return out;
  } catch {
    return {};
  }
}

export function cacheKeybindings(bindings: Record<string, string>): void {
  writeStored(KEYBINDINGS_KEY, JSON.stringify(bindings));
}

/**
 * The clash message of a stored layout: the first binding met a second time, walking the actions
 * in table order. Recording refuses clashes, but a stored layout can hold one, and a key bound
 * twice sets off both actions.
 */
export function clashMessage(bindingFor: (action: string) => string, platform?: string): string | null {
  const seen = new Map<string, ShortcutAction>();
  for (const action of SHORTCUT_ACTIONS) {
    const binding = bindingFor(action.id);
    const earlier = seen.get(binding);
    if (earlier) {
      return `"${earlier.label}" and "${action.label}" are both on ${displayBinding(binding, platform)} — restoring the defaults sorts it out.`;
    }
    seen.set(binding, action);
  }
  return null;
}
