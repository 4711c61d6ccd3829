import { engineBridge } from "../lib/ipc";
import { useDevices } from "../store/devices";
import { useEngine } from "../store/engine";
import { interfaceName, useOutputs } from "../store/outputs";
import type { DeviceView, Feature, FeatureRegistry, OutsideLevel, RoutingNote, SoundServer } from "../types/contracts";
import { advertisedName, cn, plural } from "../lib/utils";
import { outsideLevelText } from "../lib/mixer";

function Item({ label, value, good, stage }: { label: string; value: string; good: boolean; stage: boolean }) {
  return (
    // A long reason is cut, never the items beside it: no item takes more than its share.
    <div className="flex min-w-0 max-w-[40%] items-center gap-2" data-good={good} title={value}>
      {/* Good and bad differ in halo as well as hue. */}
      <span
        aria-hidden
        className={cn(
          "size-1.5 shrink-0 rounded-full",
          good ? "bg-playing ring-[3px] ring-playing/20" : "bg-danger ring-[3px] ring-danger/25",
        )}
      />
      <span className="label shrink-0 text-muted-foreground">{label}</span>
      <span className={cn("truncate text-foreground", stage ? "text-base" : "text-xs")}>{value}</span>
    </div>
  );
}

/** Why the core finds a feature unavailable (at start-up, or since); null when it does not say so. */
export function unavailable(features: FeatureRegistry | undefined, feature: Feature): string | null {
  const status = features && Object.hasOwn(features, feature) ? features[feature] : undefined;
  return status?.state === "unavailable" ? status.reason : null;
}

export function bluetoothItem(devices: readonly DeviceView[], notAvailable: string | null = null): { value: string; good: boolean } | null {
  // What the probe found wins: saved devices cannot be reached without Bluetooth.
  if (notAvailable !== null) return { value: notAvailable, good: false };
  if (devices.length === 0) return null;
  const up = devices.filter((d) => d.link === "connected");
  if (up.length > 0) {
    const name = advertisedName(up[0].name);
    return { value: up.length > 1 ? `${name} +${up.length - 1}` : name, good: true };
  }
  const first = devices[0];
  const name = advertisedName(first.name);
  const value = first.link === "disconnected" ? `${name} · not connected` : `${name} · ${first.link}…`;
  return { value, good: false };
}

export interface AudioFacts {
  /** The name of the interface the core lost, or null. */
  deviceLost: string | null;
  backend: string | undefined;
  underruns: number;
  hasSnapshot: boolean;
  /** Why the core finds the audio unavailable; null when it does not say so. */
  notAvailable?: string | null;
  /** The output the audience hears, by its description as the system shows it. */
  output?: string | null;
  soundServer?: SoundServer;
  outsideLevels?: readonly OutsideLevel[];
  /** What of the loaded song's routing is not heard as configured now. */
  routing?: readonly RoutingNote[];
}

/** A routing note in a musician's words: what is wrong, and what the audience or the band hears. */
export function routingText(note: RoutingNote): string {
  if (note.mix === "monitors") return `${note.problem}; the band monitors hear nothing`;
  return note.playingOn !== null ? `${note.problem}; the backing plays on ${note.playingOn} instead` : `${note.problem}; the PA hears nothing`;
}

/**
 * The first that holds: a lost interface (the backend's name is unchanged while the interface is
 * gone); the sound server away; the audio unavailable; the loaded song's routing not heard as
 * configured (a mix on a stand-in interface or on none, a channel the interface lacks); a stream
 * muted or turned down in the system mixer; the sound server just back (or, while nothing plays,
 * answering again); the dropouts; otherwise the sound server's name with the output the audience
 * hears.
 */
export function audioItem({
  deviceLost,
  backend,
  underruns,
  hasSnapshot,
  notAvailable = null,
  output = null,
  soundServer = "connected",
  outsideLevels = [],
  routing = [],
}: AudioFacts): { value: string; good: boolean } {
  const where = output !== null ? `${backend || "unknown"} · ${output}` : backend || "unknown";
  const dropouts = underruns > 0 ? ` · ${plural(underruns, "dropout")}` : "";
  if (deviceLost !== null) return { value: `${deviceLost} is gone`, good: false };
  if (soundServer === "reconnecting") return { value: "the sound server went away; TESKA is reconnecting", good: false };
  if (notAvailable !== null) return { value: notAvailable, good: false };
  if (routing.length > 0) return { value: routing.map(routingText).join("; "), good: false };
  if (outsideLevels.length > 0) return { value: outsideLevels.map(outsideLevelText).join("; "), good: false };
  const back =
    soundServer === "back" ? " · the sound server is back" : soundServer === "answers" ? " · the sound server answers again" : "";
  return { value: `${where}${back}${dropouts}`, good: hasSnapshot && underruns === 0 };
}

export function midiItem(backend: string | undefined, hasSnapshot: boolean, notAvailable: string | null = null) {
  return { value: notAvailable ?? (backend || "unknown"), good: hasSnapshot && notAvailable === null };
}

/** Whether the click will work, answered without a dialog. Reads fields that change at human pace. */
export function StatusBar({ stage = false }: { stage?: boolean }) {
  const connected = useEngine((s) => s.connected);
  const error = useEngine((s) => s.error);
  const deviceLost = useEngine((s) => s.deviceLost);
  const hasSnapshot = useEngine((s) => s.snapshot !== null);
  const audioBackend = useEngine((s) => s.snapshot?.audioBackend);
  const underruns = useEngine((s) => s.snapshot?.underruns ?? 0);
  const midiBackend = useEngine((s) => s.snapshot?.midiBackend);
  const features = useEngine((s) => s.snapshot?.features);
  const soundServer = useEngine((s) => s.snapshot?.soundServer);
  const outsideLevels = useEngine((s) => s.snapshot?.outsideLevels);
  const routing = useEngine((s) => s.snapshot?.routing);
  const lostName = useOutputs((s) => (deviceLost === null ? null : interfaceName(s.names, deviceLost)));
  // The PA mix's interface, or the system's default output where the mix has none.
  const output = useOutputs((s) =>
    s.outputs === null
      ? null
      : (s.outputs.pa.device !== null ? s.outputs.pa.deviceName : s.outputs.devices.find((d) => d.isDefault)?.name) ?? null,
  );
  const devices = useDevices((s) => s.devices);
  const preview = engineBridge().kind === "browser";

  const audio = audioItem({
    deviceLost: lostName,
    backend: audioBackend,
    underruns,
    hasSnapshot,
    notAvailable: unavailable(features, "audio"),
    output,
    soundServer,
    outsideLevels,
    routing,
  });
  const midi = midiItem(midiBackend, hasSnapshot, unavailable(features, "controllers"));
  const bluetooth = bluetoothItem(devices, unavailable(features, "devices"));

  return (
    <footer
      role="status"
      className={cn(
        "flex shrink-0 items-center gap-5 overflow-hidden border-t border-border bg-card px-4 text-muted-foreground",
        stage ? "h-12 text-base" : "h-7 text-xs",
      )}
    >
      <Item stage={stage} label="Engine" value={connected ? "connected" : error || "not connected"} good={connected} />
      <Item stage={stage} label="Audio" value={audio.value} good={audio.good} />
      <Item stage={stage} label="MIDI" value={midi.value} good={midi.good} />
      {bluetooth && <Item stage={stage} label="Bluetooth" value={bluetooth.value} good={bluetooth.good} />}
      {preview && (
        <span className="ml-auto shrink-0 rounded-md border border-paused/50 bg-paused/10 px-2 py-0.5 text-paused">
          Preview mode — no engine is running, so nothing will play
        </span>
      )}
    </footer>
  );
}
