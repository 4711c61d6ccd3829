import { Pause, Play, RotateCcw, SkipBack, SkipForward, Square, TriangleAlert } from "lucide-react";
import type { ReactNode } from "react";
import { Button } from "./ui/button";
import { VolumeControl } from "./VolumeControl";
import { useEngine } from "../store/engine";
import { useLibraryClosedReason } from "../store/library";
import type { Command } from "../types/contracts";
import { cn } from "../lib/utils";

function Segment({
  stage,
  label,
  disabled,
  why = null,
  variant = "ghost",
  onPress,
  children,
}: {
  stage: boolean;
  label: string;
  disabled: boolean;
  /** Why it is off, for its tooltip. */
  why?: string | null;
  variant?: "ghost" | "playing";
  onPress: () => void;
  children: ReactNode;
}) {
  return (
    <Button
      variant={variant}
      aria-label={label}
      title={why ?? label}
      disabled={disabled}
      onClick={onPress}
      className={cn(stage ? "h-14 min-w-14 px-5 [&_svg]:size-7" : "h-8 min-w-8 px-3 [&_svg]:size-4")}
    >
      {children}
    </Button>
  );
}

/** The transport cluster, Panic and the master fader. The enabled rules mirror the core's; the core stays the authority. */
export function TransportBar({ stage = false }: { stage?: boolean }) {
  const ready = useEngine((s) => s.snapshot !== null);
  const context = useEngine((s) => s.snapshot?.context);
  const index = useEngine((s) => s.snapshot?.index ?? null);
  const length = useEngine((s) => s.snapshot?.length ?? 0);
  const dispatch = useEngine((s) => s.dispatch);
  // A command still waiting for its turn (a Play opening its song) is stopped too.
  const waiting = useEngine((s) => s.waiting > 0);
  // Without a library there is nothing to play.
  const closed = useLibraryClosedReason();
  const send = (command: Command) => void dispatch(command);

  const playing = context === "playing";
  const canPrevious = ready && index !== null && index > 0;
  const canNext = ready && index !== null && index + 1 < length;

  return (
    <div role="group" aria-label="Transport" className="flex flex-wrap items-center gap-2">
      <div className="raised flex items-center gap-0.5 rounded-lg border border-border bg-card p-1">
        <Segment stage={stage} label="Previous song" disabled={!canPrevious} onPress={() => send({ type: "PreviousSong" })}>
          <SkipBack aria-hidden />
        </Segment>
        {playing ? (
          <Segment stage={stage} label="Pause" variant="playing" disabled={!ready} onPress={() => send({ type: "Pause" })}>
            <Pause aria-hidden />
          </Segment>
        ) : (
          <Segment stage={stage} label="Play" variant="playing" disabled={!ready || closed !== null} why={closed} onPress={() => send({ type: "Play" })}>
            <Play aria-hidden />
          </Segment>
        )}
        <Segment stage={stage} label="Stop" disabled={!ready || (context === "idle" && !waiting)} onPress={() => send({ type: "Stop" })}>
          <Square aria-hidden />
        </Segment>
        <Segment stage={stage} label="Restart song" disabled={!ready} onPress={() => send({ type: "Restart" })}>
          <RotateCcw aria-hidden />
        </Segment>
        <Segment stage={stage} label="Next song" disabled={!canNext} onPress={() => send({ type: "NextSong" })}>
          <SkipForward aria-hidden />
        </Segment>
      </div>
      {/* Panic is never disabled, and asks for no confirmation. */}
      <Button
        variant="danger"
        size={stage ? "stage" : "default"}
        aria-label="Panic"
        title="Silence everything"
        onClick={() => send({ type: "Panic" })}
      >
        <TriangleAlert aria-hidden />
        {stage && "PANIC"}
      </Button>
      <div aria-hidden className={cn("w-px self-stretch bg-border", stage ? "mx-2" : "mx-1")} />
      <VolumeControl stage={stage} />
    </div>
  );
}
