// Every song's Bluetooth cues gathered by the device they drive, and re-pointing all of one
// device's cues at another device. A signal belongs to its device, so a move is never a blind swap
// of the device: each signal the cues use is paired with one of the target's, by name when the
// names match, otherwise by the musician's pick, or left where it is.
import { useId, useMemo, useState } from "react";
import { Button } from "./ui/button";
import { engineBridge } from "../lib/ipc";
import { LEAVE, cuesByDevice, firstUse, movePlan, movedMessage, pairSignal, sourceName, type DeviceCues } from "../lib/cues";
import { advertisedName, cn, failureText, plural } from "../lib/utils";
import { useDevices } from "../store/devices";
import { useLibrary } from "../store/library";
import type { DeviceId, DeviceView, SignalId } from "../types/contracts";

const FIELD = "h-8 min-w-0 rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring";

/**
 * Every song's cues by device, worked out again at every read of the library: each read is a new
 * answer, while the songs inside one may be the same objects, changed.
 */
export function useCuesByDevice(): Map<DeviceId, DeviceCues> {
  const library = useLibrary((s) => s.library);
  return useMemo(() => cuesByDevice(library?.songs ?? []), [library]);
}

/** Moves the cues of `group` (the device `from`, or a removed one when null) to another saved device. */
export function MoveCuesPicker({ group, from, onDone }: { group: DeviceCues; from: DeviceView | null; onDone: (message: string) => void }) {
  const devices = useDevices((s) => s.devices);
  const targets = devices.filter((d) => d.id !== group.deviceId && d.signals.length > 0);
  const [chosen, setChosen] = useState<DeviceId | null>(targets[0]?.id ?? null);
  const [picks, setPicks] = useState<Record<SignalId, string>>({});
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  if (targets.length === 0) {
    return <p className="text-xs text-muted-foreground">Save another device with signals first, then move these cues to it.</p>;
  }
  const target = targets.find((d) => d.id === chosen) ?? targets[0];
  const plan = movePlan(group, from, target.signals, picks);

  const move = async () => {
    setError(null);
    setBusy(true);
    try {
      const moved = await engineBridge().deviceCuesMove(group.deviceId, target.id, plan.signals);
      onDone(movedMessage(moved, advertisedName(target.name)));
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div role="group" aria-label="Move cues" className="flex flex-col gap-2 rounded-md border border-border p-3 text-sm">
      <label className="flex items-center gap-2">
        <span className="text-xs text-muted-foreground">Move to</span>
        <select
          aria-label="Move cues to"
          value={target.id}
          onChange={(e) => {
            // Pairing by name starts again for the new target.
            setChosen(e.target.value);
            setPicks({});
          }}
          className={cn(FIELD, "flex-1")}
        >
          {targets.map((d) => (
            <option key={d.id} value={d.id}>
              {advertisedName(d.name)}
            </option>
          ))}
        </select>
      </label>
      <ul className="flex flex-col gap-1.5">
        {group.signals.map((used) => {
          const name = sourceName(from, used.id);
          const where = firstUse(used);
          const paired = pairSignal(name, picks[used.id], target.signals);
          return (
            <li key={used.id} className="flex flex-wrap items-center gap-2">
              <span className="min-w-0 flex-1 truncate" title={name === null ? where : undefined}>
                {name ?? `The signal at ${where}`}
                <span className="text-muted-foreground"> · {plural(used.cues, "cue")}</span>
              </span>
              <select
                aria-label={`New signal for ${name ?? `the signal at ${where}`}`}
                value={paired ?? LEAVE}
                onChange={(e) => setPicks((p) => ({ ...p, [used.id]: e.target.value }))}
                className={cn(FIELD, "max-w-56")}
              >
                <option value={LEAVE}>Leave these cues</option>
                {target.signals.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name}
                  </option>
                ))}
              </select>
            </li>
          );
        })}
      </ul>
      {error !== null && (
        <p role="alert" className="break-words text-sm text-danger">
          {error}
        </p>
      )}
      <div className="flex justify-end">
        <Button size="sm" disabled={plan.cues === 0 || busy} onClick={() => void move()}>
          {plan.cues === 0 ? "Pick a signal for each" : `Move ${plural(plan.cues, "cue")}`}
        </Button>
      </div>
    </div>
  );
}

/** The cues of removed devices, at the top of the devices page, for moving to a device that is here. */
export function RemovedDeviceCues() {
  const devices = useDevices((s) => s.devices);
  const groups = useCuesByDevice();
  const [open, setOpen] = useState<DeviceId | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const heading = useId();
  const removed = [...groups.values()].filter((g) => !devices.some((d) => d.id === g.deviceId));
  if (removed.length === 0 && message === null) return null;

  return (
    <section aria-labelledby={heading} className="flex flex-col gap-2">
      <h3 id={heading} className="label text-muted-foreground">
        Cues for removed devices
      </h3>
      {message !== null && (
        <p role="status" className="text-sm text-playing">
          {message}
        </p>
      )}
      {removed.map((group) => (
        <div key={group.deviceId} className="flex flex-col gap-2 rounded-md border border-dashed border-border p-3">
          <div className="flex flex-wrap items-center gap-3">
            <div className="flex min-w-0 flex-1 flex-col">
              <span className="text-sm font-medium">A removed device</span>
              <span className="text-xs text-muted-foreground">
                {plural(group.cues, "cue")} in {plural(group.songs, "song")} still point to it
              </span>
            </div>
            <Button
              variant="outline"
              size="sm"
              aria-pressed={open === group.deviceId}
              onClick={() => setOpen((o) => (o === group.deviceId ? null : group.deviceId))}
            >
              Move all cues to…
            </Button>
          </div>
          {open === group.deviceId && (
            <MoveCuesPicker
              group={group}
              from={null}
              onDone={(text) => {
                setOpen(null);
                setMessage(text);
              }}
            />
          )}
        </div>
      ))}
    </section>
  );
}
