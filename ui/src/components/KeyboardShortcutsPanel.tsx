import { useEffect, useState } from "react";
import { RotateCcw } from "lucide-react";
import { SetupSection } from "./SetupSection";
import { useSettings } from "../store/settings";
import { SHORTCUT_ACTIONS, bindingFromEvent, clashMessage, displayBinding, isBareModifier } from "../lib/shortcuts";
import { cn } from "../lib/utils";

/** The Keyboard Shortcuts page: every action with its key, and a key recorded by pressing it. */
export function KeyboardShortcutsPanel() {
  const keybindings = useSettings((s) => s.keybindings);
  const bindingFor = useSettings((s) => s.bindingFor);
  const setKeybinding = useSettings((s) => s.setKeybinding);
  const resetKeybindings = useSettings((s) => s.resetKeybindings);
  const [recording, setRecording] = useState<string | null>(null);
  const [conflict, setConflict] = useState<string | null>(null);

  useEffect(() => {
    if (!recording) return;
    // Ahead of every other key listener. The key is kept from the live shortcuts too: pressing
    // Space to record it must not also start the song.
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === "Escape") {
        setRecording(null);
        return;
      }
      if (isBareModifier(e)) return;
      const binding = bindingFromEvent(e);
      const other = SHORTCUT_ACTIONS.find((a) => a.id !== recording && useSettings.getState().bindingFor(a.id) === binding);
      if (other) {
        setConflict(`Already used by "${other.label}"`);
        return;
      }
      setConflict(null);
      setRecording(null);
      void setKeybinding(recording, binding);
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [recording, setKeybinding]);

  void keybindings; // redraw when the bindings change
  const clash = clashMessage(bindingFor);
  const changed = SHORTCUT_ACTIONS.some((a) => bindingFor(a.id) !== a.defaultBinding);

  return (
    <SetupSection title="Keyboard Shortcuts">
      <ul className="grid grid-cols-1 gap-x-6 sm:grid-cols-2">
        {SHORTCUT_ACTIONS.map((action) => {
          const on = recording === action.id;
          return (
            <li
              key={action.id}
              title={action.context ? `${action.description} (${action.context})` : action.description}
              className="flex items-center justify-between gap-3 border-b border-border/50 py-2"
            >
              <span className="text-sm">{action.label}</span>
              <button
                type="button"
                aria-label={`${action.label}: ${on ? "press a key" : displayBinding(bindingFor(action.id))}`}
                onClick={() => {
                  setConflict(null);
                  setRecording(on ? null : action.id);
                }}
                className={cn(
                  "tabular min-w-16 cursor-pointer rounded-md border px-2 py-1 text-xs",
                  on ? "border-playing/50 bg-secondary text-playing" : "border-border hover:bg-secondary",
                )}
              >
                {on ? "Press a key…" : displayBinding(bindingFor(action.id))}
              </button>
            </li>
          );
        })}
      </ul>
      {conflict && (
        <p role="alert" className="text-sm text-danger">
          {conflict}
        </p>
      )}
      {recording && <p className="text-sm text-muted-foreground">Press Esc to cancel.</p>}
      {clash && (
        <p role="alert" className="text-sm text-danger">
          {clash}
        </p>
      )}
      {changed && (
        <button
          type="button"
          onClick={() => {
            setConflict(null);
            setRecording(null);
            void resetKeybindings();
          }}
          className="inline-flex cursor-pointer items-center gap-1.5 self-start text-xs text-muted-foreground hover:text-foreground"
        >
          <RotateCcw aria-hidden className="size-3.5" />
          Restore every shortcut to its default
        </button>
      )}
    </SetupSection>
  );
}
