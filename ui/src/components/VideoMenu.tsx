// Everything about the screen behind the band, behind one header button, in the order it is
// asked at soundcheck: where the video goes (one list of screens, one switch, and one sentence
// saying what will actually happen), then what is up around the show (the idle loop).
import { useState, type ReactNode } from "react";
import { MonitorPlay } from "lucide-react";
import { Button } from "./ui/button";
import { SetupMenu } from "./SetupMenu";
import { VideoFileRow } from "./VideoFileRow";
import { IdleSwitch } from "./IdleSwitch";
import { useVideoOutput, useVideoOutputWatch } from "../store/video";
import { useLibrary } from "../store/library";
import { cn } from "../lib/utils";
import type { DisplayView, VideoOutputView } from "../types/contracts";

/** The screen offered: the one picked, else the remembered one, else the first that does not hold the controls. */
export function offeredScreen(output: VideoOutputView | null, picked: string | null): string | null {
  if (picked !== null) return picked;
  if (!output) return null;
  if (output.display !== null) return output.display;
  return (output.displays.find((d) => !d.holdsControls) ?? output.displays[0])?.name ?? null;
}

/** The sentence under the switch: what will actually happen. Empty while nothing is offered. */
export function outputStatus(output: VideoOutputView | null, screen: string | null): string {
  if (!output || screen === null) return "";
  const display = output.displays.find((d) => d.name === screen);
  if (!display) return `${screen} is not connected. Plug it in, or choose another screen.`;
  const where = display.holdsControls ? "in a preview window beside the controls" : `full screen on ${screen}`;
  if (output.open) return `On — showing ${where}. It opens by itself every time Show starts.`;
  if (output.enabled) return `On — opens ${where} when Show starts.`;
  return `Off. Switch on to show the video ${where}.`;
}

const describeDisplay = (d: DisplayView) => `${d.name} · ${d.width}×${d.height}${d.holdsControls ? " (this screen)" : ""}`;

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2.5 text-xs">
      <h3 className="label text-muted-foreground">{title}</h3>
      {children}
    </section>
  );
}

function OutputControls() {
  const output = useVideoOutput((s) => s.output);
  const error = useVideoOutput((s) => s.error);
  const [picked, setPicked] = useState<string | null>(null);

  if (output && !output.separateWindow) {
    return (
      <p className="text-muted-foreground">
        This device sends its own screen to HDMI. On the stage, press <strong>Video</strong> to put the video full screen here — the
        footswitch still drives the set.
      </p>
    );
  }

  const { open, close, dismiss } = useVideoOutput.getState();
  const screen = offeredScreen(output, picked);
  const on = !!output && (output.open || output.enabled);
  const displays = output?.displays ?? [];
  const unplugged = output?.display != null && !displays.some((d) => d.name === output.display) ? output.display : null;
  const status = outputStatus(output, screen);

  return (
    <>
      {error !== null && (
        <div role="alert" className="flex items-center gap-2 text-danger">
          <span className="min-w-0 flex-1 break-words">{error}</span>
          <Button variant="ghost" size="sm" onClick={dismiss}>
            Dismiss
          </Button>
        </div>
      )}
      {output && displays.length === 0 ? (
        <p className="text-paused">No screen was found.</p>
      ) : (
        <div className="flex items-center gap-3">
          <label className="flex min-w-0 flex-1 items-center gap-2">
            <span className="text-muted-foreground">Screen</span>
            <select
              aria-label="Screen"
              value={screen ?? ""}
              onChange={(e) => {
                const name = e.target.value;
                setPicked(name);
                // Switched on, the video moves there at once rather than waiting to be switched again.
                if (on) void open(name);
              }}
              className="h-8 min-w-0 flex-1 rounded-md border border-input bg-background px-2 text-xs"
            >
              {displays.map((d) => (
                <option key={d.name} value={d.name}>
                  {describeDisplay(d)}
                </option>
              ))}
              {unplugged !== null && <option value={unplugged}>{`${unplugged} (not connected)`}</option>}
            </select>
          </label>
          <button
            type="button"
            role="switch"
            aria-checked={on}
            aria-label="Send video to the stage screen"
            title="Send video to the stage screen"
            disabled={screen === null}
            onClick={() => void (on ? close() : screen !== null && open(screen))}
            className={cn(
              "relative h-6 w-11 shrink-0 cursor-pointer rounded-full transition-colors outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-40",
              on ? "bg-playing" : "bg-muted",
            )}
          >
            <span
              aria-hidden
              className={cn("absolute top-0.5 size-5 rounded-full bg-foreground transition-[left]", on ? "left-[1.375rem]" : "left-0.5")}
            />
          </button>
        </div>
      )}
      <p data-testid="video-output-status" className={cn("min-h-4", on ? "text-playing" : "text-muted-foreground")}>
        {status}
      </p>
    </>
  );
}

function IdleSound() {
  const idleAudio = useLibrary((s) => s.library?.idleAudio ?? null);
  const level = useLibrary((s) => s.library?.idleAudioLevel ?? 100);
  const [confirming, setConfirming] = useState(false);
  const [dragged, setDragged] = useState<number | null>(null);
  const { importIdleAudio, clearIdleAudio, setIdleLevel } = useLibrary.getState();
  const shown = dragged ?? level;
  // While dragging nothing is sent; the level goes once, when the pointer or key lets go.
  const release = () => {
    if (dragged === null) return;
    const value = dragged;
    setDragged(null);
    if (value !== level) void setIdleLevel(value);
  };

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <span className="min-w-0 flex-1 font-semibold">Sound</span>
        {!confirming && (
          <>
            <Button variant="outline" size="sm" aria-label={`${idleAudio ? "Replace" : "Choose"} the idle sound`} onClick={() => void importIdleAudio()}>
              {idleAudio ? "Replace…" : "Choose…"}
            </Button>
            {idleAudio && (
              <Button variant="ghost" size="sm" aria-label="Remove the idle sound" onClick={() => setConfirming(true)}>
                Remove
              </Button>
            )}
          </>
        )}
      </div>
      <span className={cn("truncate pl-3", !idleAudio && "text-muted-foreground")} title={idleAudio?.file}>
        {idleAudio ? idleAudio.file : "none — the idle loop plays silent"}
      </span>
      {confirming && (
        <div role="group" aria-label="Remove the idle sound?" className="flex items-center gap-2 pl-3">
          <span className="flex-1">Remove this sound?</span>
          <Button
            variant="ghost"
            size="sm"
            className="text-danger"
            onClick={() => {
              setConfirming(false);
              void clearIdleAudio();
            }}
          >
            Remove
          </Button>
          <Button variant="ghost" size="sm" autoFocus onClick={() => setConfirming(false)}>
            Cancel
          </Button>
        </div>
      )}
      {idleAudio && (
        <label className="flex items-center gap-2">
          <span className="shrink-0 pl-3 text-muted-foreground">Level</span>
          <input
            type="range"
            aria-label="Idle sound level"
            min={0}
            max={100}
            step={5}
            value={shown}
            onChange={(e) => setDragged(Number(e.target.value))}
            onPointerUp={release}
            onKeyUp={release}
            className="fader min-w-0 flex-1"
            style={{ ["--fill" as string]: `${shown}%` }}
          />
          <span className="tabular w-10 text-right">{Math.round(shown)}%</span>
        </label>
      )}
    </div>
  );
}

function IdleLoop() {
  const idleVideo = useLibrary((s) => s.library?.idleVideo ?? null);
  const { importIdleVideo, clearIdleVideo } = useLibrary.getState();
  return (
    <>
      <p className="text-muted-foreground">
        What the room sees and hears around the show: while the audience comes in, when the show has to stop, and after the last song.
      </p>
      <VideoFileRow
        label="Picture"
        name="Idle loop"
        video={idleVideo}
        wide
        empty="none — black screen"
        onImport={() => void importIdleVideo()}
        onClear={() => void clearIdleVideo()}
      />
      <IdleSound />
      <div role="group" aria-label="When the idle loop plays" className="flex flex-col gap-1.5">
        <h4 className="font-semibold">When it plays</h4>
        <ol className="flex list-decimal flex-col gap-1 pl-5">
          <li>
            <strong>Ready for show</strong> — before the show. Cues the first song and loops until it is played, or until you take it down.
          </li>
          <li>
            <strong>Stop &amp; idle</strong> — once the show is under way. Stops everything, as Panic does, and puts the loop up; Play carries
            on from the same song.
          </li>
          <li>
            <strong>After the last song</strong> — on the stage it comes back by itself, until you take it down.
          </li>
        </ol>
        <p className="text-muted-foreground">
          Between songs the screen is black and the room is silent. The sound goes out through the PA outputs and never plays under a song:
          it goes the instant one starts.
        </p>
      </div>
      <IdleSwitch className="w-full" />
    </>
  );
}

/** The Video button of Backstage's header and its panel. It watches the output for as long as it is there. */
export function VideoMenu() {
  useVideoOutputWatch();

  return (
    <SetupMenu icon={<MonitorPlay aria-hidden />} label="Video">
      <Section title="Stage screen">
        <OutputControls />
      </Section>
      <hr className="border-border" />
      <Section title="Idle loop">
        <IdleLoop />
      </Section>
      <hr className="border-border" />
      <p className="text-xs text-muted-foreground">
        A song's own video is added from the film icon on its line in the set. Best as a square MP4 at 30 frames a second (H.264); anything
        else still plays, and says why it may not look right.
      </p>
    </SetupMenu>
  );
}
