import { Volume, Volume1, Volume2, VolumeX } from "lucide-react";
import type { CSSProperties } from "react";
import { useEngine } from "../store/engine";
import { cn } from "../lib/utils";

/** The master fader: one control for both views, so turning the show down is one action. */
export function VolumeControl({ stage = false }: { stage?: boolean }) {
  const volume = useEngine((s) => s.snapshot?.volume ?? 1);
  const dispatch = useEngine((s) => s.dispatch);
  const value = Math.round(volume * 100);
  const Icon = volume === 0 ? VolumeX : volume < 0.34 ? Volume : volume < 0.67 ? Volume1 : Volume2;
  const iconName = volume === 0 ? "muted" : volume < 0.34 ? "low" : volume < 0.67 ? "medium" : "high";

  return (
    <div role="group" aria-label="Volume" className="flex items-center gap-2">
      <Icon aria-hidden data-level={iconName} className={cn("text-muted-foreground", stage ? "size-7" : "size-4")} />
      <input
        type="range"
        min={0}
        max={100}
        step={1}
        value={value}
        aria-label="Volume"
        onChange={(e) => void dispatch({ type: "SetVolume", level: Number(e.target.value) / 100 })}
        className={cn("fader", stage ? "w-36 [--track-h:8px]" : "w-24 [--track-h:6px]")}
        style={{ "--fill": `${value}%` } as CSSProperties}
      />
      <span className={cn("tabular w-9 text-right", stage ? "text-base" : "text-xs")}>{value}</span>
    </div>
  );
}
