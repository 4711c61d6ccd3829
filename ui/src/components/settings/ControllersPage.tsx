import type { ReactNode } from "react";
import { SetupSection } from "../SetupSection";
import { Button } from "../ui/button";
import { useControllers } from "../../store/controllers";
import { useDevices } from "../../store/devices";
import { useEngine } from "../../store/engine";
import { unavailable } from "../StatusBar";
import { LEARNABLE, commandKey, commandLabel, deviceLearnables, describeTrigger } from "../../lib/commands";
import { cn } from "../../lib/utils";
import type { Binding, Command, DeviceView, LearnState } from "../../types/contracts";

const PLACEHOLDER = "";

/**
 * The learn line: what MIDI learn is doing, with its one button; or, while idle, the command list that starts it.
 * Without a MIDI system no switch can be heard: the line says so in place of Learn, and a learn started elsewhere
 * can only be cancelled.
 */
function LearnLine({ learn, devices, noMidi }: { learn: LearnState; devices: readonly DeviceView[]; noMidi: string | null }) {
  const startLearn = useControllers((s) => s.startLearn);
  const cancelLearn = useControllers((s) => s.cancelLearn);
  const acknowledgeLearn = useControllers((s) => s.acknowledgeLearn);

  if (noMidi !== null && learn.state !== "captured") {
    return (
      <div role="status" data-testid="learn-unavailable" className="flex items-center gap-3 rounded-md border border-danger/50 px-3 py-2">
        <p className="min-w-0 flex-1 text-sm text-danger">
          No switch can be learned: {noMidi}. Connect the controller (or start JACK), then start TESKA again.
        </p>
        {learn.state === "listening" && (
          <Button variant="ghost" size="sm" onClick={() => void cancelLearn()}>
            Cancel
          </Button>
        )}
      </div>
    );
  }

  if (learn.state === "listening") {
    return (
      <Row
        text={
          <>
            Listening for a switch to run <strong>{commandLabel(learn.command, devices)}</strong>…
          </>
        }
        button="Cancel"
        onPress={() => void cancelLearn()}
      />
    );
  }
  if (learn.state === "captured") {
    return (
      <Row
        text={
          <>
            Bound <strong>{describeTrigger(learn.trigger)}</strong> to <strong>{commandLabel(learn.command, devices)}</strong>.
          </>
        }
        button="OK"
        onPress={() => void acknowledgeLearn()}
      />
    );
  }
  const choices = [...LEARNABLE, ...deviceLearnables(devices)];
  const byKey = new Map<string, Command>(choices.map((c) => [commandKey(c.command), c.command]));
  return (
    <select
      aria-label="Command to learn"
      value={PLACEHOLDER}
      onChange={(e) => {
        const command = byKey.get(e.target.value);
        // The list goes back to its first entry at once: the learn line takes over from here.
        e.target.value = PLACEHOLDER;
        if (command) void startLearn(command);
      }}
      className="h-9 w-full rounded-md border border-border bg-background px-2 text-sm"
    >
      <option value={PLACEHOLDER} disabled>
        Learn a switch for…
      </option>
      {choices.map((c) => (
        <option key={commandKey(c.command)} value={commandKey(c.command)}>
          {c.label}
        </option>
      ))}
    </select>
  );
}

function Row({ text, button, onPress }: { text: ReactNode; button: string; onPress: () => void }) {
  return (
    <div className="flex items-center gap-3 rounded-md border border-border px-3 py-2">
      <p className="min-w-0 flex-1 text-sm">{text}</p>
      <Button variant="ghost" size="sm" onClick={onPress}>
        {button}
      </Button>
    </div>
  );
}

function triggerId(b: Binding): string {
  const t = b.trigger;
  const number = t.kind === "note" ? t.note : t.kind === "controlChange" ? t.controller : t.program;
  return `${t.kind}/${t.channel}/${number}`;
}

/**
 * The Controllers page: the switches bound so far, MIDI learn (pick a command, press the switch, "OK"), and whether a
 * controller's Panic needs two presses. Everything shown is the controllers store's, which the core's events keep
 * current: a learn started elsewhere shows here too.
 */
export function ControllersPage() {
  const bindings = useControllers((s) => s.bindings);
  const learn = useControllers((s) => s.learn);
  const confirmPanic = useControllers((s) => s.confirmPanic);
  const error = useControllers((s) => s.error);
  const unbind = useControllers((s) => s.unbind);
  const setConfirmPanic = useControllers((s) => s.setConfirmPanic);
  const devices = useDevices((s) => s.devices);
  const noMidi = useEngine((s) => unavailable(s.snapshot?.features, "controllers"));

  return (
    <SetupSection title="Controllers" summary={`${bindings.length} bound`}>
      {error !== null && (
        <p role="alert" className="text-sm text-danger">
          {error}
        </p>
      )}
      <LearnLine learn={learn} devices={devices} noMidi={noMidi} />
      <div className="rounded-md border border-border px-3 py-2 text-xs text-muted-foreground">
        <strong>Use a USB cable on stage.</strong> Bluetooth MIDI adds latency that varies from press to press, and shares
        a crowded radio band with every phone in the room — it is fine for working on a set at home, and not something
        to trust at a gig.
      </div>
      {bindings.length === 0 ? (
        <p className="text-sm text-muted-foreground">No switches learned yet.</p>
      ) : (
        <ul aria-label="Learned switches" className="flex flex-col divide-y divide-border">
          {bindings.map((b) => (
            <li key={triggerId(b)} className="flex items-center gap-3 py-2">
              <span className="flex min-w-0 flex-1 flex-col">
                <span className="truncate text-sm">{commandLabel(b.command, devices)}</span>
                <span className="truncate text-xs text-muted-foreground">{describeTrigger(b.trigger)}</span>
              </span>
              <Button variant="ghost" size="sm" onClick={() => void unbind(b.trigger)}>
                Unlearn
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div className="border-t border-border pt-3">
        <button
          type="button"
          role="switch"
          aria-checked={confirmPanic}
          aria-label="Panic needs two presses"
          onClick={() => void setConfirmPanic(!confirmPanic)}
          className="flex w-full cursor-pointer items-center gap-3 rounded-md px-1 py-1 text-left hover:bg-secondary/50"
        >
          <span className="flex min-w-0 flex-1 flex-col">
            <span className="text-sm">Panic needs two presses</span>
            <span className="text-xs text-muted-foreground">
              For a rig where the Panic pedal sits next to one that is actually used.
            </span>
          </span>
          <span
            aria-hidden
            className={cn(
              "flex h-5 w-9 shrink-0 items-center rounded-full border p-0.5 transition-colors",
              confirmPanic ? "justify-end border-playing bg-playing" : "justify-start border-muted-foreground/40 bg-transparent",
            )}
          >
            <span className={cn("size-3.5 rounded-full", confirmPanic ? "bg-background" : "bg-muted-foreground/60")} />
          </span>
        </button>
      </div>
    </SetupSection>
  );
}
