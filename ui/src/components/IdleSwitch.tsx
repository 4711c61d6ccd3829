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

  const face =
    idle !== "down"
      ? {
          up: true,
          title: "Take the idle loop down. Nothing starts: the set waits for Play.",
          tone: undefined,
          icon: <span aria-hidden className="idle-pulse size-2 rounded-full bg-current" />,
          label: IDLE_UP_LABEL[idle],
        }
      : idlePress === "held"
        ? {
            up: false,
            title:
              "Stop everything, as Panic does, and put the idle loop up. The set stays on this song: Play carries on from its top.",
            tone: "border-paused/50 bg-paused/10 hover:border-paused hover:bg-paused/20",
            icon: <OctagonX aria-hidden />,
            label: "Stop & idle",
          }
        : {
            up: false,
            title: "Cue the first song and play the idle loop, with its sound, until that song is played",
            tone: undefined,
            icon: <Clapperboard aria-hidden />,
            label: "Ready for show",
          };

  return (
    <Button
      variant={face.up ? "default" : "outline"}
      size={size}
      aria-pressed={face.up}
      disabled={!ready}
      title={face.title}
      onClick={() => void setIdle(!face.up)}
      className={cn(face.tone, text, className)}
    >
      {face.icon}
      {face.label}
    </Button>
  );
}
