// The "Bluetooth devices" page of the settings dialog: finding devices, connecting them, and the
// signals each one is sent. A soundcheck page: nothing on it opens a dialog, a device that is off
// or out of range says so in a line of text, and confirmations happen in place, by a second press.
// Sending is a command, not an edit: Send and Next here take the same road as a learned
// footswitch and a song's cue.
import { memo, useState } from "react";
import { ArrowDown, ArrowUp, Footprints, Pencil, Play, Plus, SkipForward, Trash2 } from "lucide-react";
import { SetupSection } from "../SetupSection";
import { Button } from "../ui/button";
import { SignalEditor } from "../SignalEditor";
import { MoveCuesPicker, RemovedDeviceCues, useCuesByDevice } from "../MoveCues";
import { useDevices } from "../../store/devices";
import { useControllers } from "../../store/controllers";
import { useEngine } from "../../store/engine";
import { unavailable } from "../StatusBar";
import { commandLabel, describeTrigger, sameCommand } from "../../lib/commands";
import { signalSize, strength } from "../../lib/signals";
import { advertisedName, cn, plural } from "../../lib/utils";
import type { Command, DeviceId, DeviceView, HeardView, LearnState, LinkView, SignalId } from "../../types/contracts";

/** The words under a device's name. */
export const LINK_TEXT: Record<LinkView, string> = {
  connected: "Connected",
  connecting: "Connecting…",
  reconnecting: "Reconnecting…",
  disconnected: "Not connected",
};

/** A signal reading as a phone's bars, named in words. */
export function Strength({ rssi }: { rssi: number | null }) {
  const { bars, words } = strength(rssi);
  return (
    <span role="img" aria-label={words} title={words} className="flex h-3.5 shrink-0 items-end gap-px">
      {[1, 2, 3, 4].map((n) => (
        <span key={n} className={cn("w-1 rounded-[1px]", n <= bars ? "bg-foreground" : "bg-muted-foreground/25")} style={{ height: `${n * 25}%` }} />
      ))}
    </span>
  );
}

/** The descriptions of every switch bound to the command, in the bindings' order. */
export function useBoundSwitches(command: Command): string[] {
  const bindings = useControllers((s) => s.bindings);
  return bindings.filter((b) => sameCommand(b.command, command)).map((b) => describeTrigger(b.trigger));
}

const listeningFor = (learn: LearnState, command: Command) => learn.state === "listening" && sameCommand(learn.command, command);

/** Starts MIDI learn for one command: press it, then press the switch. */
function LearnButton({ command, label, listening }: { command: Command; label: string; listening: boolean }) {
  // Without a MIDI system no switch can be heard: Learn is not offered, and its tooltip says why.
  const noMidi = useEngine((s) => unavailable(s.snapshot?.features, "controllers"));
  return (
    <Button
      variant={listening ? "secondary" : "ghost"}
      size="icon"
      aria-label={`Learn a switch for ${label}`}
      aria-pressed={listening}
      disabled={noMidi !== null}
      title={noMidi === null ? "Learn a footswitch" : `No switch can be learned: ${noMidi}`}
      className={cn("size-8", listening && "ring-2 ring-paused")}
      onClick={() => void useControllers.getState().startLearn(command).catch(() => undefined)}
    >
      <Footprints aria-hidden />
    </Button>
  );
}

/** What MIDI learn is doing for one of this device's commands, with its one button. */
function LearnStatus({ device, devices }: { device: DeviceView; devices: readonly DeviceView[] }) {
  const learn = useControllers((s) => s.learn);
  if (learn.state === "idle") return null;
  const command = learn.command;
  const mine =
    (command.type === "NextDeviceSignal" || command.type === "SendDeviceSignal") && command.deviceId === device.id;
  if (!mine) return null;
  const controllers = useControllers.getState();
  const label = commandLabel(command, devices);
  return (
    <div className="flex items-center gap-3 rounded-md border border-paused/50 bg-paused/10 px-3 py-2 text-sm">
      {learn.state === "listening" ? (
        <>
          <p className="min-w-0 flex-1">
            Press the switch that should run <strong>{label}</strong>…
          </p>
          <Button variant="ghost" size="sm" onClick={() => void controllers.cancelLearn().catch(() => undefined)}>
            Cancel
          </Button>
        </>
      ) : (
        <>
          <p className="min-w-0 flex-1">
            Bound <strong>{describeTrigger(learn.trigger)}</strong> to <strong>{label}</strong>.
          </p>
          <Button variant="ghost" size="sm" onClick={() => void controllers.acknowledgeLearn().catch(() => undefined)}>
            OK
          </Button>
        </>
      )}
    </div>
  );
}

interface SignalRowProps {
  device: DeviceId;
  id: SignalId;
  name: string;
  index: number;
  count: number;
  byteCount: number;
  lastSent: boolean;
  outcomeOk: boolean | null;
  outcomeText: string | null;
  listening: boolean;
  onEdit: (signal: SignalId) => void;
}

/** One signal of a device: its place, name, size, switches and last outcome, and what can be done with it. */
const SignalRow = memo(function SignalRow(p: SignalRowProps) {
  const [asking, setAsking] = useState(false);
  const switches = useBoundSwitches({ type: "SendDeviceSignal", deviceId: p.device, signalId: p.id }).join(", ");
  const store = useDevices.getState();
  const details = [signalSize(p.byteCount), switches, p.outcomeText ?? ""].filter((x) => x !== "").join(" · ");
  return (
    // A row out of sight is not laid out until scrolled to: a device may have hundreds of signals.
    <li className="flex items-center gap-2 py-1.5 [contain-intrinsic-size:auto_2.75rem] [content-visibility:auto]">
      <span className="w-6 shrink-0 text-right text-xs text-muted-foreground tabular">{p.index + 1}</span>
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="flex min-w-0 items-baseline gap-2">
          <span className="truncate text-sm">{p.name}</span>
          {p.lastSent && <span className="shrink-0 text-xs text-muted-foreground">· last sent</span>}
        </span>
        <span className={cn("truncate text-xs", p.outcomeOk === false ? "text-danger" : "text-muted-foreground")}>{details}</span>
      </span>
      <Button variant="ghost" size="icon" className="size-8" aria-label={`Send ${p.name}`} onClick={() => void useEngine.getState().dispatch({ type: "SendDeviceSignal", deviceId: p.device, signalId: p.id })}>
        <Play aria-hidden />
      </Button>
      <Button
        variant="ghost"
        size="icon"
        className="size-8"
        aria-label={`Move ${p.name} up`}
        disabled={p.index === 0}
        onClick={() => void store.moveSignal(p.device, p.id, p.index - 1)}
      >
        <ArrowUp aria-hidden />
      </Button>
      <Button
        variant="ghost"
        size="icon"
        className="size-8"
        aria-label={`Move ${p.name} down`}
        disabled={p.index === p.count - 1}
        onClick={() => void store.moveSignal(p.device, p.id, p.index + 1)}
      >
        <ArrowDown aria-hidden />
      </Button>
      <LearnButton command={{ type: "SendDeviceSignal", deviceId: p.device, signalId: p.id }} label={p.name} listening={p.listening} />
      <Button variant="ghost" size="icon" className="size-8" aria-label={`Edit ${p.name}`} onClick={() => p.onEdit(p.id)}>
        <Pencil aria-hidden />
      </Button>
      {asking ? (
        <Button
          variant="danger"
          size="sm"
          autoFocus
          onBlur={() => setAsking(false)}
          onClick={() => {
            setAsking(false);
            void store.deleteSignal(p.device, p.id);
          }}
        >
          Delete
        </Button>
      ) : (
        <Button variant="ghost" size="icon" className="size-8" aria-label={`Delete ${p.name}`} onClick={() => setAsking(true)}>
          <Trash2 aria-hidden />
        </Button>
      )}
    </li>
  );
});

function ScanButton({ scanning }: { scanning: boolean }) {
  return (
    <Button variant="outline" size="sm" disabled={scanning} onClick={() => void useDevices.getState().scanNearby()}>
      {scanning ? "Scanning…" : "Scan"}
    </Button>
  );
}

/** The device keeps its identity, signals, footswitches and cues; only the radio it talks to changes. */
function ReplacePicker({ device, onDone }: { device: DeviceView; onDone: () => void }) {
  const scan = useDevices((s) => s.scan);
  const candidates = scan.heard.filter((h) => h.name !== null && h.deviceId === null);
  const name = advertisedName(device.name);
  return (
    <div className="flex flex-col gap-2 rounded-md border border-border p-3 text-sm">
      <p>
        Pick the new device. <bdi>{name}</bdi>'s signals, footswitches and song cues stay as they are.
      </p>
      {candidates.length === 0 ? (
        <div className="flex items-center gap-3 text-xs text-muted-foreground">
          <span className="flex-1">{scan.scanning ? "Listening…" : "Switch the new one on and scan."}</span>
          <ScanButton scanning={scan.scanning} />
        </div>
      ) : (
        <ul className="flex flex-col gap-1">
          {candidates.map((h) => (
            <li key={h.peripheral} className="flex items-center gap-3">
              <bdi className="min-w-0 flex-1 truncate">{advertisedName(h.name ?? "")}</bdi>
              <Strength rssi={h.rssi} />
              <Button
                variant="outline"
                size="sm"
                onClick={async () => {
                  // Closed once the devices are read again, whether or not the core took it.
                  await useDevices.getState().replace(device.id, h.peripheral);
                  onDone();
                }}
              >
                Use this one
              </Button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

type Editing = { kind: "none" } | { kind: "new" } | { kind: "signal"; id: SignalId };

/** One saved device: its link, its repair actions, and its ordered signals. */
function DeviceCard({ device, devices }: { device: DeviceView; devices: readonly DeviceView[] }) {
  const outcomes = useDevices((s) => s.outcomes);
  const learn = useControllers((s) => s.learn);
  const group = useCuesByDevice().get(device.id);
  const [editing, setEditing] = useState<Editing>({ kind: "none" });
  const [removal, setRemoval] = useState<string | null>(null);
  const [replacing, setReplacing] = useState(false);
  const [moving, setMoving] = useState(false);
  const [moved, setMoved] = useState<string | null>(null);
  const [edit] = useState(() => (id: SignalId) => setEditing({ kind: "signal", id }));

  const store = useDevices.getState();
  const name = advertisedName(device.name);
  const connected = device.link === "connected";
  const next: Command = { type: "NextDeviceSignal", deviceId: device.id };
  const nextSwitches = useBoundSwitches(next).join(", ");
  const edited = editing.kind === "signal" ? device.signals.find((s) => s.id === editing.id) : undefined;
  const editorOpen = editing.kind === "new" || edited !== undefined;

  const askRemoval = async () => {
    let signals = device.signals.length;
    let songs = group?.songs ?? 0;
    try {
      ({ signals, songs } = await store.usage(device.id));
    } catch {
      // What the page already knows asks the same question.
    }
    setRemoval(`Remove it, its ${plural(signals, "signal")}${songs > 0 ? ` and the cues in ${plural(songs, "song")}` : ""}`);
  };

  return (
    <section aria-label={name} className="flex flex-col gap-2 rounded-lg border border-border bg-card/40 p-3">
      <div className="flex flex-wrap items-center gap-2">
        <span
          aria-hidden
          className={cn("size-2.5 shrink-0 rounded-full", connected ? "bg-playing ring-4 ring-playing/20" : "bg-danger")}
        />
        <div className="flex min-w-0 flex-1 flex-col">
          <bdi className="truncate text-sm font-medium">{name}</bdi>
          <span className="text-xs text-muted-foreground">{LINK_TEXT[device.link]}</span>
        </div>
        {device.link === "disconnected" ? (
          <Button variant="outline" size="sm" onClick={() => void store.connect(device.id)}>
            Connect
          </Button>
        ) : (
          <Button variant="outline" size="sm" onClick={() => void store.disconnect(device.id)}>
            Disconnect
          </Button>
        )}
        <Button variant="ghost" size="sm" aria-pressed={replacing} onClick={() => setReplacing((r) => !r)}>
          Replace…
        </Button>
        {group && group.cues > 0 && (
          <Button
            variant="ghost"
            size="sm"
            aria-pressed={moving}
            title={`${plural(group.cues, "cue")} in songs use ${name}`}
            onClick={() => {
              setMoving((m) => !m);
              setMoved(null);
            }}
          >
            Move cues…
          </Button>
        )}
        {removal !== null ? (
          <Button
            variant="danger"
            size="sm"
            autoFocus
            onBlur={() => setRemoval(null)}
            onClick={() => {
              setRemoval(null);
              void store.forget(device.id);
            }}
          >
            {removal}
          </Button>
        ) : (
          <Button variant="ghost" size="icon" className="size-8" aria-label={`Remove ${name}`} onClick={() => void askRemoval()}>
            <Trash2 aria-hidden />
          </Button>
        )}
      </div>
      {device.error !== null && <p className="break-words text-xs text-danger">{device.error}</p>}
      {moved !== null && (
        <p role="status" className="text-xs text-playing">
          {moved}
        </p>
      )}
      {replacing && <ReplacePicker device={device} onDone={() => setReplacing(false)} />}
      {moving && group && (
        <MoveCuesPicker
          group={group}
          from={device}
          onDone={(message) => {
            setMoving(false);
            setMoved(message);
          }}
        />
      )}

      <div className="flex flex-wrap items-center gap-2 border-t border-border pt-2">
        <span className="label flex-1 text-muted-foreground">Signals</span>
        {nextSwitches !== "" && <span className="text-xs text-muted-foreground">{nextSwitches}</span>}
        <LearnButton command={next} label={`Next signal — ${name}`} listening={listeningFor(learn, next)} />
        <Button variant="outline" size="sm" disabled={device.signals.length === 0} onClick={() => void useEngine.getState().dispatch(next)}>
          <SkipForward aria-hidden />
          Next
        </Button>
      </div>
      <LearnStatus device={device} devices={devices} />
      {device.signals.length === 0 ? (
        <p className="text-sm text-muted-foreground">No signals yet.</p>
      ) : (
        <ol aria-label={`Signals of ${name}`} className="flex flex-col divide-y divide-border">
          {device.signals.map((s, i) => {
            const outcome = outcomes[s.id];
            const send: Command = { type: "SendDeviceSignal", deviceId: device.id, signalId: s.id };
            return (
              <SignalRow
                key={s.id}
                device={device.id}
                id={s.id}
                name={s.name}
                index={i}
                count={device.signals.length}
                byteCount={s.byteCount}
                lastSent={device.lastSent === s.id}
                outcomeOk={outcome ? outcome.ok : null}
                outcomeText={outcome ? outcome.text : null}
                listening={listeningFor(learn, send)}
                onEdit={edit}
              />
            );
          })}
        </ol>
      )}
      {editorOpen ? (
        <SignalEditor
          key={editing.kind === "signal" ? editing.id : "new"}
          device={device}
          signal={edited}
          onDone={() => setEditing({ kind: "none" })}
        />
      ) : (
        <div>
          <Button variant="outline" size="sm" onClick={() => setEditing({ kind: "new" })}>
            <Plus aria-hidden />
            Add signal
          </Button>
        </div>
      )}
    </section>
  );
}

function HeardRow({ heard }: { heard: HeardView }) {
  const name = heard.name === null ? "" : advertisedName(heard.name);
  return (
    <li className="flex items-center gap-3 py-1.5">
      <bdi className={cn("min-w-0 flex-1 truncate text-sm", name === "" && "text-muted-foreground")}>{name || "Unnamed"}</bdi>
      <Strength rssi={heard.rssi} />
      {heard.deviceId !== null ? (
        <span className="w-20 text-right text-xs text-muted-foreground">Saved</span>
      ) : (
        <Button variant="outline" size="sm" onClick={() => void useDevices.getState().add(heard.peripheral)}>
          Connect
        </Button>
      )}
    </li>
  );
}

/** The peripherals heard by the last scan, strongest first, with the way to save one. */
function Nearby() {
  const scan = useDevices((s) => s.scan);
  const [unnamedShown, setUnnamedShown] = useState(false);
  const unnamed = scan.heard.filter((h) => h.name === null).length;
  const listed = scan.heard.filter((h) => unnamedShown || h.name !== null);
  return (
    <section aria-label="Nearby" className="flex flex-col gap-2">
      <div className="flex items-center gap-3 border-t border-border pt-3">
        <h3 className="label flex-1 text-muted-foreground">Nearby</h3>
        <ScanButton scanning={scan.scanning} />
      </div>
      {scan.error !== null && (
        <p role="alert" className="break-words text-sm text-danger">
          {scan.error}
        </p>
      )}
      {listed.length === 0 ? (
        <p className="text-sm text-muted-foreground">
          {scan.scanning ? "Listening for about ten seconds…" : "Switch the device on, disconnect it from its phone app, and press Scan."}
        </p>
      ) : (
        <ul aria-label="Heard nearby" className="flex flex-col divide-y divide-border">
          {listed.map((h) => (
            <HeardRow key={h.peripheral} heard={h} />
          ))}
        </ul>
      )}
      {unnamed > 0 && (
        <div>
          <button type="button" className="cursor-pointer text-xs text-muted-foreground underline-offset-2 hover:underline" onClick={() => setUnnamedShown((s) => !s)}>
            {unnamedShown ? "Hide unnamed devices" : `Show ${unnamed} unnamed`}
          </button>
        </div>
      )}
    </section>
  );
}

/** The page: the saved devices, each on its card, then what is nearby. */
export function BluetoothDevicesPage() {
  const devices = useDevices((s) => s.devices);
  const error = useDevices((s) => s.error);
  const connected = devices.filter((d) => d.link === "connected").length;
  return (
    <SetupSection title="Bluetooth devices" summary={devices.length === 0 ? "none" : `${connected} of ${devices.length} connected`}>
      {error !== null && (
        <p role="alert" className="break-words text-sm text-danger">
          {error}
        </p>
      )}
      <RemovedDeviceCues />
      {devices.map((d) => (
        <DeviceCard key={d.id} device={d} devices={devices} />
      ))}
      <Nearby />
    </SetupSection>
  );
}

/** The page under the name the settings dialog's table gives it. */
export const DevicesPanel = BluetoothDevicesPage;
