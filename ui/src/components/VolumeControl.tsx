import { Volume, Volume1, Volume2, VolumeX } from "lucide-react";
import { Fader } from "./ui/fader";
import { useEngine } from "../store/engine";
import { cn } from "../lib/utils";

/** The master fader: one control for both views, so turning the show down is one action. */
export function VolumeControl({ stage = false }: { stage?: boolean }) {
  const volume = useEngine((s) => s.snapshot?.volume ?? 1);
  const dispatch = useEngine((s) => s.dispatch);
  const Icon = volume === 0 ? VolumeX : volume < 0.34 ? Volume : volume < 0.67 ? Volume1 : Volume2;
  const iconName = volume === 0 ? "muted" : volume < 0.34 ? "low" : volume < 0.67 ? "medium" : "high";

  return (
    <div role="group" aria-label="Volume" className="flex items-center gap-2">
      <Icon aria-hidden data-level={iconName} className={cn("text-muted-foreground", stage ? "size-7" : "size-4")} />
      <Fader
        level={volume}
        stage={stage}
        aria-label="Volume"
        onLevel={(level) => void dispatch({ type: "SetVolume", level })}
        className={stage ? "w-36" : "w-24"}
        readoutClassName="w-9"
      />
    </div>
  );
}
