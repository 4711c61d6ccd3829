// The words for changes the core could not save yet: which documents and why, grouped by the
// reason, in the order the core names them. The core decides what waits and says why in the
// musician's words; only the sentences are made here.
import type { UnsavedChange } from "../types/contracts";

/** "Saturday", "Saturday and Intro", "Saturday, Intro and the show settings". */
export function namesTogether(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? "";
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

/** The documents grouped by why they wait, each name once, in the order they come. */
export function byReason(unsaved: readonly UnsavedChange[]): Array<{ reason: string; names: string[] }> {
  const groups: Array<{ reason: string; names: string[] }> = [];
  for (const u of unsaved) {
    let group = groups.find((g) => g.reason === u.reason);
    if (!group) {
      group = { reason: u.reason, names: [] };
      groups.push(group);
    }
    if (!group.names.includes(u.name)) group.names.push(u.name);
  }
  return groups;
}

/** What Backstage's alert says while anything is unsaved; empty when nothing is. */
export function unsavedAlert(unsaved: readonly UnsavedChange[]): string {
  if (unsaved.length === 0) return "";
  const what = byReason(unsaved).map((g) => `Changes to ${namesTogether(g.names)} could not be saved: ${g.reason}.`);
  return `${what.join(" ")} Nothing is lost: TESKA keeps the changes and saves them as soon as it can.`;
}

/** The stage's one line, short enough to read at a glance; empty when nothing is unsaved. */
export function unsavedLine(unsaved: readonly UnsavedChange[]): string {
  if (unsaved.length === 0) return "";
  const what = byReason(unsaved).map((g) => `${namesTogether(g.names)} — ${g.reason}`);
  return `Not saved yet: ${what.join("; ")}. Kept, and saved as soon as it can be.`;
}
