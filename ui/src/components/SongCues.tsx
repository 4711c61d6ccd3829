// A song's Bluetooth interactions: the timeline cues, each sending one signal to one device at
// one point of the song. Cues are part of the song, like markers: shown and editable whether or
// not the device is connected, so a show can be built with the device in a bag; only testing a cue
// needs the device. Seconds cross the boundary both ways and the core converts them with the
// song's own rate; the front end never converts.
import { memo, useCallback, useRef, useState } from "react";
import { Bluetooth, Play, Trash2 } from "lucide-react";
import { Button } from "./ui/button";
import { engineBridge } from "../lib/ipc";
import { formatCueTime, parseCueTime } from "../lib/cues";
import { advertisedName, cn, failureText } from "../lib/utils";
import { useDevices } from "../store/devices";
import { useEngine } from "../store/engine";
import type { DeviceId, DeviceView, SignalId, SongView, TimelineCueView } from "../types/contracts";

export { formatCueTime, parseCueTime };

const FIELD = "h-8 rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-40";

/**
 * The device and signal a new cue starts with: the last cue's while its device is saved and still
 * has that signal; else the first saved device that has a signal, with its first; else none.
 */
export function startingPoint(cues: readonly TimelineCueView[], devices: readonly DeviceView[]): { deviceId: DeviceId; signalId: SignalId } | null {
  const last = cues[cues.length - 1];
  if (last) {
    const device = devices.find((d) => d.id === last.deviceId);
    if (device?.signals.some((s) => s.id === last.signalId)) return { deviceId: last.deviceId, signalId: last.signalId };
  }
  const first = devices.find((d) => d.signals.length > 0);
  return first ? { deviceId: first.id, signalId: first.signals[0].id } : null;
}

/** Where "Add Bluetooth interaction" puts a cue: 5 s after the last one (0 without one), never past the song's end. */
export function nextCueTime(cues: readonly TimelineCueView[], durationSeconds: number | null): number {
  const last = cues[cues.length - 1];
  const time = !last || last.seconds === null ? 0 : last.seconds + 5;
  return durationSeconds !== null ? Math.min(time, durationSeconds) : time;
}

const NO_SIGNAL = "Add a signal to a device in Settings first.";

/** What a cue row shows of a saved device. */
interface Choice {
  id: DeviceId;
  name: string;
  connected: boolean;
  signals: ReadonlyArray<{ id: SignalId; name: string }>;
}

/**
 * The saved devices as the rows show them, the same object for as long as none of that changes:
 * every device event re-reads the list, and a long song's rows are drawn again only when what
 * they show changed.
 */
function useChoices(devices: readonly DeviceView[]): readonly Choice[] {
  const held = useRef<{ key: string; choices: readonly Choice[] } | null>(null);
  const choices = devices.map((d) => ({
    id: d.id,
    name: advertisedName(d.name),
    connected: d.link === "connected",
    signals: d.signals.map((s) => ({ id: s.id, name: s.name })),
  }));
  const key = JSON.stringify(choices);
  if (held.current?.key !== key) held.current = { key, choices };
  return held.current.choices;
}

type Run = (work: () => Promise<unknown>) => Promise<void>;

interface RowProps {
  song: SongView["id"];
  id: TimelineCueView["id"];
  seconds: number | null;
  deviceId: DeviceId;
  signalId: SignalId;
  choices: readonly Choice[];
  /** The reason the cue's signal last failed, if it did. */
  failed: string | null;
  run: Run;
  fail: (text: string) => void;
}

const CueRow = memo(function CueRow({ song, id, seconds: cueSeconds, deviceId, signalId, choices, failed, run, fail }: RowProps) {
  const shown = formatCueTime(cueSeconds);
  const [time, setTime] = useState(shown);
  const [asking, setAsking] = useState(false);
  // A device's whole signal list is put in only once the list is reached for: a long song of a
  // device with many signals would otherwise draw every signal once per cue.
  const [reached, setReached] = useState(false);
  const device = choices.find((d) => d.id === deviceId);
  const signal = device?.signals.find((s) => s.id === signalId);
  const live = !!device?.connected && !!signal;
  const bridge = engineBridge();

  const commit = () => {
    if (time === shown) return;
    const seconds = parseCueTime(time);
    if (seconds === null) {
      fail(`"${time}" isn't a time — write it as 0:42.5`);
      setTime(shown);
      return;
    }
    if (seconds === cueSeconds) return;
    void run(async () => {
      try {
        await bridge.songCueUpdate(song, id, { seconds });
      } catch (e) {
        // The core keeps the old time; so does the box.
        setTime(shown);
        throw e;
      }
    });
  };

  const chooseDevice = (chosen: string) => {
    const next = choices.find((d) => d.id === chosen);
    if (!next || next.id === deviceId) return;
    // A signal belongs to its device: the new device starts on one of its own.
    if (next.signals.length === 0) fail(`${next.name} has no signals yet — add one in Settings.`);
    else void run(() => bridge.songCueUpdate(song, id, { deviceId: next.id, signalId: next.signals[0].id }));
  };

  const listed = reached ? (device?.signals ?? []) : signal ? [signal] : [];
  // A row out of sight is not laid out until scrolled to: a long song has hundreds.
  return (
    <li className="flex flex-col gap-1 [contain-intrinsic-size:auto_2.25rem] [content-visibility:auto]">
      <div className="flex flex-wrap items-center gap-2">
        <input
          aria-label="Cue time"
          spellCheck={false}
          value={time}
          onChange={(e) => setTime(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") e.currentTarget.blur();
          }}
          onBlur={commit}
          className={cn(FIELD, "w-20 font-mono tabular")}
        />
        <select aria-label="Device" value={device ? deviceId : ""} onChange={(e) => chooseDevice(e.target.value)} className={cn(FIELD, "min-w-0 max-w-48 flex-1")}>
          {!device && <option value="">Removed device</option>}
          {choices.map((d) => (
            <option key={d.id} value={d.id}>
              {d.name}
            </option>
          ))}
        </select>
        <select
          aria-label="Signal"
          disabled={!device}
          value={signal ? signalId : ""}
          onPointerEnter={() => setReached(true)}
          onFocus={() => setReached(true)}
          onChange={(e) => {
            const chosen = e.target.value;
            if (chosen !== "" && chosen !== signalId) void run(() => bridge.songCueUpdate(song, id, { signalId: chosen }));
          }}
          className={cn(FIELD, "min-w-0 max-w-48 flex-1")}
        >
          {!signal && <option value="">{device ? "Missing signal" : "—"}</option>}
          {listed.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Test this cue"
          title={live ? "Send it now" : "Connect the device to test"}
          disabled={!live}
          onClick={() => void useEngine.getState().dispatch({ type: "SendDeviceSignal", deviceId, signalId })}
        >
          <Play aria-hidden />
        </Button>
        {asking ? (
          <Button
            variant="danger"
            size="sm"
            autoFocus
            onBlur={() => setAsking(false)}
            onClick={() => {
              setAsking(false);
              void run(() => bridge.songCueDelete(song, id));
            }}
          >
            Delete
          </Button>
        ) : (
          <Button variant="ghost" size="icon" aria-label="Delete this cue" onClick={() => setAsking(true)}>
            <Trash2 aria-hidden />
          </Button>
        )}
      </div>
      {failed !== null && <p className="break-words text-xs text-danger">{failed}</p>}
    </li>
  );
});

/** The song's Bluetooth cues, drawn in its details under the song. */
export function SongCues({ song }: { song: SongView }) {
  const devices = useDevices((s) => s.devices);
  const outcomes = useDevices((s) => s.outcomes);
  const loaded = useEngine((s) => s.snapshot?.song === song.id);
  const [error, setError] = useState<string | null>(null);
  const choices = useChoices(devices);
  const cues = song.cues;
  // Every operation clears the line first; a failure puts the core's words in it.
  const run = useCallback<Run>(async (work) => {
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(failureText(e));
    }
  }, []);

  if (devices.length === 0 && cues.length === 0) {
    return (
      <p className="flex items-center gap-1.5 text-xs text-muted-foreground">
        <Bluetooth aria-hidden className="size-3.5 shrink-0" />
        Connect a Bluetooth device in Settings to add interactions to this song.
      </p>
    );
  }

  const add = (atPlayhead: boolean) => {
    const start = startingPoint(cues, devices);
    void run(async () => {
      if (!start) throw new Error(NO_SIGNAL);
      const bridge = engineBridge();
      if (atPlayhead) await bridge.songCueAddAtPlayhead(song.id, start.deviceId, start.signalId);
      else await bridge.songCueAdd(song.id, nextCueTime(cues, song.durationSeconds), start.deviceId, start.signalId);
    });
  };

  return (
    <section aria-label="Bluetooth interactions" className="flex min-w-0 flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2 border-b border-border pb-1.5">
        <h3 className="label flex flex-1 items-center gap-1.5 text-muted-foreground">
          <Bluetooth aria-hidden className="size-3.5" />
          Bluetooth interactions
        </h3>
        {loaded && (
          <Button variant="outline" size="sm" onClick={() => add(true)}>
            Add at play head
          </Button>
        )}
        <Button variant="outline" size="sm" onClick={() => add(false)}>
          Add Bluetooth interaction
        </Button>
      </div>
      {error !== null && (
        <p role="alert" className="break-words text-sm text-danger">
          {error}
        </p>
      )}
      {cues.length === 0 ? (
        <p className="text-xs text-muted-foreground">None yet. Add one, or play the song, pause on the beat and add it at the play head.</p>
      ) : (
        <ul className="flex flex-col gap-2">
          {cues.map((cue) => (
            // A cue moved here or anywhere else starts its row again with the time the core now holds.
            <CueRow
              key={`${cue.id}@${cue.position}`}
              song={song.id}
              id={cue.id}
              seconds={cue.seconds}
              deviceId={cue.deviceId}
              signalId={cue.signalId}
              choices={choices}
              failed={outcomes[cue.signalId]?.ok === false ? outcomes[cue.signalId].text : null}
              run={run}
              fail={setError}
            />
          ))}
        </ul>
      )}
    </section>
  );
}
