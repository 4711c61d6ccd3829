import { Clapperboard, OctagonX } from "lucide-react";
import { Button } from "./ui/button";
import { IDLE_UP_LABEL } from "./labels";
import { useEngine } from "../store/engine";
import { cn } from "../lib/utils";

/** The idle loop's one switch; the core's `idlePress` says what putting it up will do. */
export function IdleSwitch({ stage = false, className }: { stage?: boolean; className?: string }) {
  const ready = useEngine((s) => s.snapshot !== null);
  const idle = useEngine((s) => s.snapshot?.idle ?? "down");
  const idlePress = useEngine((s) => s.snapshot?.idlePress ?? "ready");
  const setIdle = useEngine((s) => s.setIdle);
  const size = stage ? "stage" : "sm";
  const text = stage ? "text-base" : undefined;

  if (idle !== "down") {
    return (
      <Button
        variant="default"
        size={size}
        aria-pressed
        disabled={!ready}
        title="Take the idle loop down. Nothing starts: the set waits for Play."
        onClick={() => void setIdle(false)}
        className={cn(text, className)}
      >
        <span aria-hidden className="idle-pulse size-2 rounded-full bg-current" />
        {IDLE_UP_LABEL[idle]}
      </Button>
    );
  }
  if (idlePress === "held") {
    return (
      <Button
        variant="outline"
        size={size}
        aria-pressed={false}
        disabled={!ready}
        title="Stop everything, as Panic does, and put the idle loop up. The set stays on this song: Play carries on from its top."
        onClick={() => void setIdle(true)}
        className={cn("border-paused/50 bg-paused/10 hover:border-paused hover:bg-paused/20", text, className)}
      >
        <OctagonX aria-hidden />
        Stop &amp; idle
      </Button>
    );
  }
  return (
    <Button
      variant="outline"
      size={size}
      aria-pressed={false}
      disabled={!ready}
      title="Cue the first song and play the idle loop, with its sound, until that song is played"
      onClick={() => void setIdle(true)}
      className={cn(text, className)}
    >
      <Clapperboard aria-hidden />
      Ready for show
    </Button>
  );
}
