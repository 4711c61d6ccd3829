import { engineBridge } from "../lib/ipc";
import { useDevices } from "../store/devices";
import { useEngine } from "../store/engine";
import type { DeviceView } from "../types/contracts";
import { advertisedName, cn } from "../lib/utils";

function Item({ label, value, good, stage }: { label: string; value: string; good: boolean; stage: boolean }) {
  return (
    <div className="flex min-w-0 items-center gap-2" data-good={good}>
      {/* Good and bad differ in halo as well as hue. */}
      <span
        aria-hidden
        className={cn(
          "size-1.5 shrink-0 rounded-full",
          good ? "bg-playing ring-[3px] ring-playing/20" : "bg-danger ring-[3px] ring-danger/25",
        )}
      />
      <span className="label text-muted-foreground">{label}</span>
      <span className={cn("truncate text-foreground", stage ? "text-base" : "text-xs")}>{value}</span>
    </div>
  );
}

export function bluetoothItem(devices: readonly DeviceView[]): { value: string; good: boolean } | null {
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

/** A lost interface wins over everything: the backend's name is unchanged while the interface is gone. */
export function audioItem(deviceLost: string | null, backend: string | undefined, underruns: number, hasSnapshot: boolean) {
  const value =
    deviceLost !== null ? `${deviceLost} is gone` : underruns > 0 ? `${backend || "unknown"} · ${underruns} dropouts` : backend || "unknown";
  return { value, good: hasSnapshot && underruns === 0 && deviceLost === null };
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
  const devices = useDevices((s) => s.devices);
  const preview = engineBridge().kind === "browser";

  const audio = audioItem(deviceLost, audioBackend, underruns, hasSnapshot);
  const bluetooth = bluetoothItem(devices);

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
      <Item stage={stage} label="MIDI" value={midiBackend || "unknown"} good={hasSnapshot} />
      {bluetooth && <Item stage={stage} label="Bluetooth" value={bluetooth.value} good={bluetooth.good} />}
      {preview && (
        <span className="ml-auto shrink-0 rounded-md border border-paused/50 bg-paused/10 px-2 py-0.5 text-paused">
          Preview mode — no engine is running, so nothing will play
        </span>
      )}
    </footer>
  );
}
