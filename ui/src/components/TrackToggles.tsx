import { Button } from "./ui/button";
import { Fader } from "./ui/fader";
import { useEngine } from "../store/engine";
import { TRACK_ROLES, type TrackRole } from "../types/contracts";
import { cn } from "../lib/utils";

const STRIP_LABEL: Record<TrackRole, string> = { backing: "Backing", click: "Click", guide: "Guide" };

/** The mixer under the master. Reads `tracks` and `trackVolumes` only, which a moving play head never replaces. */
export function TrackToggles({ stage = false }: { stage?: boolean }) {
  const tracks = useEngine((s) => s.snapshot?.tracks);
  const trackVolumes = useEngine((s) => s.snapshot?.trackVolumes);
  const dispatch = useEngine((s) => s.dispatch);

  return (
    <div role="group" aria-label="Track mixer" className="flex flex-wrap items-end gap-4">
      {TRACK_ROLES.map((role) => {
        const label = STRIP_LABEL[role];
        const enabled = role === "backing" || (tracks?.[role] ?? true);
        const level = trackVolumes?.[role] ?? 1;
        const lamp = (
          <span
            aria-hidden
            className={cn("size-2 rounded-full", enabled ? "bg-playing" : "bg-muted-foreground/40")}
          />
        );
        const text = <span className={cn(!enabled && "text-muted-foreground line-through")}>{label}</span>;
        return (
          <div key={role} className="flex flex-col items-start gap-1">
            {role === "backing" ? (
              <span
                title="The audience feed is never muted"
                className={cn(
                  "inline-flex items-center gap-2 px-3 font-medium",
                  stage ? "h-11 text-lg" : "h-7 text-sm",
                )}
              >
                {lamp}
                {text}
              </span>
            ) : (
              <Button
                variant={enabled ? "secondary" : "ghost"}
                aria-pressed={enabled}
                title={enabled ? `Mute ${label}` : `Unmute ${label}`}
                onClick={() => void dispatch({ type: role === "click" ? "ToggleClick" : "ToggleGuide" })}
                className={cn(stage ? "h-11 text-lg" : "h-7 text-sm")}
              >
                {lamp}
                {text}
              </Button>
            )}
            <div className={cn("flex items-center gap-2", !enabled && "opacity-40")}>
              <Fader
                level={level}
                stage={stage}
                aria-label={`${label} volume`}
                title={`${label} volume`}
                onLevel={(l) => void dispatch({ type: "SetTrackVolume", role, level: l })}
                className={stage ? "w-28" : "w-20"}
              />
            </div>
          </div>
        );
      })}
    </div>
  );
}
