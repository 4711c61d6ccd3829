import { MODE_DETAIL } from "./labels";
import { engineBridge } from "../lib/ipc";
import { useEngine } from "../store/engine";
import { useLibraryClosedReason } from "../store/library";
import type { Mode } from "../types/contracts";
import { cn } from "../lib/utils";

const MODES: readonly Mode[] = ["backstage", "show"];

/** Backstage's way into Show. Entering Show locks the library for the length of the show. */
export function ModeSwitcher() {
  const mode = useEngine((s) => s.snapshot?.mode ?? "backstage");
  // A show needs a library to play from.
  const closed = useLibraryClosedReason();
  const press = async (to: Mode) => {
    if (to === mode) return;
    try {
      await engineBridge().setMode(to);
    } catch {
      // The read that follows shows the mode really in force.
    }
    await useEngine.getState().refresh();
  };
  return (
    <div role="group" aria-label="Mode" className="raised flex rounded-lg border border-border bg-card p-0.5">
      {MODES.map((m) => {
        const { label, icon: Icon, purpose } = MODE_DETAIL[m];
        const on = m === mode;
        const off = m === "show" && !on && closed !== null;
        return (
          <button
            key={m}
            type="button"
            aria-pressed={on}
            title={off ? closed : purpose}
            disabled={off}
            onClick={() => void press(m)}
            className={cn(
              "inline-flex h-9 cursor-pointer items-center disabled:cursor-not-allowed disabled:opacity-50 gap-2 rounded-md px-4 text-sm font-medium transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring",
              on ? "bg-secondary text-secondary-foreground" : "text-muted-foreground hover:bg-secondary",
            )}
          >
            <Icon aria-hidden className="size-4" />
            {label}
          </button>
        );
      })}
    </div>
  );
}
