import { Bluetooth } from "lucide-react";
import { useDevices } from "../store/devices";
import { useLibrary } from "../store/library";
import type { DeviceView, Frames, SongId, TimelineCueView } from "../types/contracts";
import { cn } from "../lib/utils";

export interface CueMark {
  id: string;
  place: number;
  labelled: boolean;
  live: boolean;
  name: string;
}

/** Which cues are ticked and labelled: a label needs 10 points of room after the last one. */
export function cueMarks(cues: readonly TimelineCueView[], devices: readonly DeviceView[], duration: Frames): CueMark[] {
  if (!(duration > 0)) return [];
  const marks: CueMark[] = [];
  let lastLabelled: number | null = null;
  for (const cue of cues) {
    const device = devices.find((d) => d.id === cue.deviceId);
    if (!device) continue;
    const place = Math.min(100, (cue.position / duration) * 100);
    const labelled = lastLabelled === null || place >= lastLabelled + 10;
    if (labelled) lastLabelled = place;
    const signal = device.signals.find((s) => s.id === cue.signalId);
    marks.push({ id: cue.id, place, labelled, live: device.link === "connected", name: signal?.name ?? "missing signal" });
  }
  return marks;
}

/** The playing song's Bluetooth cues as ticks on the Show view's time bar. */
export function CueMarkers({ song, duration }: { song: SongId | null; duration: Frames }) {
  const library = useLibrary((s) => s.library);
  const devices = useDevices((s) => s.devices);
  const cues = song ? library?.songs.find((s) => s.id === song)?.cues ?? [] : [];
  const marks = cueMarks(cues, devices, duration);
  if (!song || marks.length === 0) return null;
  return (
    <div role="group" aria-label="Bluetooth interactions" className="relative h-7 w-full">
      {marks.map((m) => (
        <div
          key={m.id}
          className={cn("absolute top-0 flex -translate-y-2 flex-col items-start", !m.live && "opacity-40")}
          style={{ left: `${m.place}%` }}
          title={m.live ? m.name : `${m.name} — the device isn't connected`}
        >
          <span aria-hidden className="h-4 w-0.5 bg-foreground" />
          {m.labelled && (
            <span className="flex max-w-32 items-center gap-0.5 truncate text-xs text-muted-foreground">
              <Bluetooth aria-hidden className="size-3 shrink-0" />
              <span className="truncate">{m.name}</span>
            </span>
          )}
        </div>
      ))}
    </div>
  );
}
