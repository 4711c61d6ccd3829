// The whole main window while the core's mode is Show: read from across a stage, nothing that
// can be changed by accident. Every field is read through its own selector, so the play head,
// which moves thirty times a second, redraws only the countdown and the time bar.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Monitor } from "lucide-react";
import { Button } from "../components/ui/button";
import { TransportBar } from "../components/TransportBar";
import { TrackToggles } from "../components/TrackToggles";
import { IdleSwitch } from "../components/IdleSwitch";
import { SongLevelFader } from "../components/SongLevelFader";
import { StatusBar } from "../components/StatusBar";
import { CueMarkers } from "../components/CueMarkers";
import { StageVideo } from "../components/StageVideo";
import { RegionBoundary } from "../components/RegionBoundary";
import { IDLE_UP_LABEL } from "../components/labels";
import { useEngine } from "../store/engine";
import { useLibrary } from "../store/library";
import { useDevices } from "../store/devices";
import { useVideoOutput, useVideoOutputWatch } from "../store/video";
import { useSaves } from "../store/saves";
import { useSelectedSetlist } from "../store/selection";
import { unsavedLine } from "../lib/saves";
import { engineBridge } from "../lib/ipc";
import { SWATCH } from "../lib/colors";
import { GLIDE_MS, barMoves, cuesOfLine, isJump, setTimeLeft } from "../lib/show";
import { cn, formatFrames, formatSeconds, headPosition, progressRatio } from "../lib/utils";
import { remPixels, useRowsInView } from "../lib/rows-in-view";
import type { EntryView, LibraryView } from "../types/contracts";

function currentLine(entries: readonly EntryView[] | undefined, index: number | null): EntryView | null {
  if (!entries || index === null || index < 0 || index >= entries.length) return null;
  return entries[index];
}

function songOf(library: LibraryView | null, id: string | undefined) {
  return id === undefined ? undefined : library?.songs.find((s) => s.id === id);
}

function StatePill() {
  const context = useEngine((s) => s.snapshot?.context ?? "idle");
  const idle = useEngine((s) => s.snapshot?.idle ?? "down");
  let tone = "border-border text-muted-foreground";
  let dot = "bg-muted-foreground";
  let word: string = context;
  if (context === "playing") {
    tone = "border-playing/50 bg-playing/10 text-playing";
    dot = "bg-playing";
    word = "playing";
  } else if (idle !== "down") {
    tone = "border-paused/50 bg-paused/10 text-paused";
    dot = "bg-paused";
    word = IDLE_UP_LABEL[idle];
  }
  return (
    <span data-testid="state-pill" className={cn("inline-flex shrink-0 items-center gap-2 rounded-full border px-3 py-1 text-xs uppercase tracking-[0.12em]", tone)}>
      <span aria-hidden className={cn("size-2 rounded-full", dot)} />
      {word}
    </span>
  );
}

function BackToBackstage() {
  const playing = useEngine((s) => s.snapshot?.context === "playing");
  return (
    <Button
      variant="outline"
      className="h-11"
      disabled={playing}
      title={playing ? "Stop playback before leaving the stage" : "Leave the stage and go back to Backstage"}
      onClick={() => {
        // A refusal changes nothing here: the view follows the core's mode.
        engineBridge()
          .setMode("backstage")
          .catch(() => {});
      }}
    >
      Back to Backstage
    </Button>
  );
}

interface PlayHead {
  position: number;
  duration: number;
  rate: number;
}

function playHead(): PlayHead {
  const snap = useEngine.getState().snapshot;
  return { position: snap?.position ?? 0, duration: snap?.duration ?? 0, rate: snap?.sampleRate ?? 0 };
}

/**
 * Follows the play head outside React's drawing: the position changes thirty times a second,
 * and writing two texts and one transform straight into the page costs a fraction of a render.
 * The element shows what `draw` writes from the store at once, and again on every change.
 */
function usePlayHead(draw: (head: PlayHead) => void) {
  useEffect(() => {
    let last = "";
    const update = () => {
      const head = playHead();
      const key = `${head.position}/${head.duration}/${head.rate}`;
      if (key === last) return;
      last = key;
      draw(head);
    };
    update();
    return useEngine.subscribe(update);
  }, [draw]);
}

/** Writes into the element's own text node, the one React drew, so a later render still finds it. */
function writeText(el: HTMLElement | null, text: string) {
  if (!el) return;
  const node = el.firstChild;
  if (node && node.nodeType === Node.TEXT_NODE && el.childNodes.length === 1) {
    if (node.nodeValue !== text) node.nodeValue = text;
  } else if (el.textContent !== text) {
    el.textContent = text;
  }
}

const remainingText = (h: PlayHead) => `\u2212${formatFrames(Math.max(0, h.duration - h.position), h.rate)}`;
const positionText = (h: PlayHead) => `${formatFrames(h.position, h.rate)} / ${formatFrames(h.duration, h.rate)}`;

function Countdown() {
  const playing = useEngine((s) => s.snapshot?.context === "playing");
  const countdown = useRef<HTMLSpanElement>(null);
  const position = useRef<HTMLSpanElement>(null);
  const draw = useCallback((h: PlayHead) => {
    writeText(countdown.current, remainingText(h));
    writeText(position.current, positionText(h));
  }, []);
  usePlayHead(draw);
  const first = playHead();
  return (
    // Contained, so a changing figure relays out and repaints only itself.
    <div className="flex shrink-0 flex-col items-end [contain:layout_paint]">
      <span ref={countdown} data-testid="countdown" className={cn("tabular stage-countdown", playing ? "text-paused" : "text-muted-foreground")}>
        {remainingText(first)}
      </span>
      <span ref={position} data-testid="position" className="tabular text-sm text-muted-foreground">
        {positionText(first)}
      </span>
    </div>
  );
}

/** How far the time bar is filled: on the song's half seconds, as the backstage play head moves. */
const barRatio = (h: PlayHead) => progressRatio(headPosition(h.position, h.rate, h.duration), h.duration);

function TimeBar() {
  const fill = useRef<HTMLDivElement>(null);
  const shown = useRef(barRatio(playHead()));
  const glideUntil = useRef(0);
  const width = useRef(0);

  // The bar's width, kept up to date without reading layout on every position event.
  useEffect(() => {
    const bar = fill.current?.parentElement;
    if (!bar || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => (width.current = entries[0]?.contentRect.width ?? 0));
    observer.observe(bar);
    return () => observer.disconnect();
  }, []);

  const draw = useCallback((h: PlayHead) => {
    const el = fill.current;
    if (!el) return;
    const ratio = barRatio(h);
    const jump = isJump(shown.current, ratio);
    if (!jump && !barMoves(shown.current, ratio, width.current, window.devicePixelRatio || 1)) return;
    const now = performance.now();
    if (jump) glideUntil.current = now + GLIDE_MS;
    shown.current = ratio;
    const transition = now < glideUntil.current ? `transform ${GLIDE_MS}ms ease-out` : "none";
    if (el.style.transition !== transition) el.style.transition = transition;
    el.style.transform = `scaleX(${ratio})`;
  }, []);
  usePlayHead(draw);
  return (
    // The fill is scaled rather than resized, so moving it costs no layout; it glides over jumps.
    <div role="img" aria-label="Progress" className="h-2.5 w-full overflow-hidden rounded-full bg-muted [contain:strict]">
      <div
        ref={fill}
        data-testid="progress-fill"
        className="h-full w-full origin-left bg-playing will-change-transform"
        style={{ transform: `scaleX(${shown.current})` }}
      />
    </div>
  );
}

function BannerCues() {
  const song = useEngine((s) => s.snapshot?.song ?? null);
  const duration = useEngine((s) => s.snapshot?.duration ?? 0);
  return <CueMarkers song={song} duration={duration} />;
}

function BannerLine() {
  const index = useEngine((s) => s.snapshot?.index ?? null);
  const setlist = useSelectedSetlist();
  const entries = setlist?.entries;
  const line = currentLine(entries, index);
  const left = setTimeLeft(entries ?? [], index);

  let bannerLine = setlist?.name ?? "No setlist";
  if (line && entries && entries.length > 0) bannerLine += ` · Song ${index! + 1} of ${entries.length}`;
  if (left !== null) bannerLine += ` · ${formatSeconds(left)} left`;

  return (
    <>
      <p data-testid="banner-line" className="stage-banner min-w-0 flex-1 truncate uppercase text-muted-foreground">
        {bannerLine}
      </p>
    </>
  );
}

function NowPlaying() {
  const index = useEngine((s) => s.snapshot?.index ?? null);
  const setlist = useSelectedSetlist();
  const library = useLibrary((s) => s.library);
  const entries = setlist?.entries;
  const line = currentLine(entries, index);
  const next = index === null ? "—" : (entries?.[index + 1]?.title ?? "end of set");
  const chips = line ? cuesOfLine(line, songOf(library, line.song)) : [];

  return (
    <>
      <div className="flex items-end gap-6">
        <div className="min-w-0 flex-1">
          <h1 data-testid="show-title" className="stage-title truncate font-semibold">
            {line ? line.title || "Unknown song" : "No song selected"}
          </h1>
          <div className="stage-sub flex min-w-0 items-center gap-3 text-muted-foreground">
            {line?.artist ? <span className="shrink-0">{line.artist}</span> : null}
            {chips.map((c) => (
              <span key={c} className="truncate rounded-md bg-paused/15 px-2 py-0.5 text-[0.875rem] text-paused">
                {c}
              </span>
            ))}
          </div>
        </div>
        <Countdown />
      </div>
      <TimeBar />
      <BannerCues />
      <p className="stage-sub flex items-baseline gap-3">
        <span className="label text-muted-foreground">Next</span>
        <span data-testid="next-line" className="truncate">
          {next}
        </span>
      </p>
    </>
  );
}

/**
 * The banner. The way back to Backstage sits outside every region that a fault can take down:
 * the mode switch is always drawn.
 */
function Banner() {
  const library = useLibrary((s) => s.library);
  return (
    <header className="flex flex-col gap-3 border-b border-border bg-card/60 px-6 pb-3 pt-4">
      <div className="flex items-center gap-4">
        <RegionBoundary name="The set's line" retry={library} className="flex-1">
          <BannerLine />
        </RegionBoundary>
        <RegionBoundary name="The state" retry={library}>
          <StatePill />
        </RegionBoundary>
        <BackToBackstage />
      </div>
      <RegionBoundary name="The song" retry={library}>
        <NowPlaying />
      </RegionBoundary>
    </header>
  );
}

const NO_LINES: EntryView[] = [];

function SetBand() {
  const index = useEngine((s) => s.snapshot?.index ?? null);
  const setlist = useSelectedSetlist();
  const library = useLibrary((s) => s.library);
  const libraryError = useLibrary((s) => s.error);
  const entries = setlist?.entries ?? NO_LINES;
  const hasCurrent = index !== null && index >= 0 && index < entries.length;
  // Only the lines in view are drawn (a set can hold a thousand); the current one always is.
  const keys = entries.map((e) => e.id);
  // A line is h-14 until measured.
  const estimate = useMemo(() => remPixels(3.5), []);
  const rows = useRowsInView(keys, estimate, hasCurrent ? [index!] : []);
  const { show, ready } = rows;

  useEffect(() => {
    if (index !== null && ready) show(index, "center", true);
    // Once per line the transport moves to (and once the list is drawn), not at every re-read.
  }, [index, ready]);

  // A library that could not be read is not an empty set: say what went wrong.
  if (!library && libraryError !== null) {
    return (
      <p role="alert" className="flex flex-1 items-center justify-center px-6 text-center text-2xl text-danger">
        {libraryError}
      </p>
    );
  }
  if (entries.length === 0) {
    return <p className="flex flex-1 items-center justify-center text-2xl text-muted-foreground">This setlist is empty.</p>;
  }
  return (
    <div ref={rows.scroller} className="stage-row min-h-0 flex-1 overflow-y-auto px-4 py-3">
      <ol aria-label="Setlist" className="relative" style={{ height: rows.total }}>
        {rows.drawn.map(({ index: i, top }) => {
          const entry = entries[i];
          const isCurrent = hasCurrent && i === index;
          const past = hasCurrent && i < index!;
          const cues = cuesOfLine(entry, songOf(library, entry.song));
          return (
            <li
              key={entry.id}
              ref={(li) => rows.measured(entry.id, li)}
              aria-current={isCurrent ? "true" : undefined}
              aria-posinset={i + 1}
              aria-setsize={entries.length}
              style={{ position: "absolute", top, left: 0, right: 0 }}
              className={cn(
                "flex h-14 items-center gap-4 rounded-md px-4",
                isCurrent && "bg-card font-semibold",
                past && "opacity-45",
              )}
            >
              {isCurrent && <span aria-hidden className="absolute inset-y-1 left-0 w-1 rounded-full bg-playing" />}
              <span className="tabular w-8 shrink-0 text-right text-muted-foreground">{i + 1}</span>
              {entry.color && (
                <span aria-hidden className="size-3 shrink-0 rounded-full" style={{ background: SWATCH[entry.color] }} />
              )}
              <span className="min-w-0 flex-1 truncate">
                {entry.title}
                {entry.missing && <span className="ml-3 text-danger">missing</span>}
              </span>
              {!isCurrent && cues.length > 0 && (
                <span className="hidden max-w-[30%] truncate text-paused lg:inline">{cues.join(" · ")}</span>
              )}
              <span className="tabular shrink-0 text-muted-foreground">
                {entry.durationSeconds === null ? "—" : formatSeconds(entry.durationSeconds)}
              </span>
            </li>
          );
        })}
      </ol>
    </div>
  );
}

/**
 * What became of the song's files while it played (a backing cut or copied over under it), in the
 * core's words: the current line's song's, or, once the set has moved on from a song so told and
 * until the next one plays, that song's. Beside the controls, never over them.
 */
function FileChangesLine() {
  const index = useEngine((s) => s.snapshot?.index ?? null);
  const playing = useEngine((s) => s.snapshot?.context === "playing");
  const entries = useSelectedSetlist()?.entries;
  const current = currentLine(entries, index)?.song;
  const before = !playing && index !== null && index > 0 ? entries?.[index - 1]?.song : undefined;
  // Joined, so that a read of the library that changes nothing here redraws nothing.
  const told = useLibrary((s) => {
    const now = songOf(s.library, current)?.changes ?? [];
    return (now.length > 0 ? now : (songOf(s.library, before)?.changes ?? [])).join("\n");
  });
  if (told === "") return null;
  return (
    <div role="alert" data-testid="stage-file-changes" className="basis-full text-2xl text-paused">
      {told.split("\n").map((line, i) => (
        <p key={i}>{line}</p>
      ))}
    </div>
  );
}

function Controls({ onVideo }: { onVideo: () => void }) {
  const index = useEngine((s) => s.snapshot?.index ?? null);
  const deviceLost = useEngine((s) => s.deviceLost);
  const lastRejection = useEngine((s) => s.lastRejection);
  const reconnectAudio = useEngine((s) => s.reconnectAudio);
  const failure = useDevices((s) => s.lastFailure);
  const unsaved = useSaves((s) => s.unsaved);
  const output = useVideoOutput((s) => s.output);
  const library = useLibrary((s) => s.library);
  const setlist = useSelectedSetlist();
  const line = currentLine(setlist?.entries, index);
  const idleMedia = !!(library?.idleVideo || library?.idleAudio);
  const anyVideo = !!(library?.idleVideo || library?.songs.some((s) => s.video || s.subtitles));

  return (
    <div className="flex flex-wrap items-center gap-8 border-t border-border px-6 py-4">
      <TransportBar stage />
      {idleMedia && (
        <RegionBoundary name="The idle loop's switch" retry={library}>
          <IdleSwitch stage />
        </RegionBoundary>
      )}
      <RegionBoundary name="The track mixer" retry={library}>
        <TrackToggles stage />
      </RegionBoundary>
      {line && !line.missing && (
        <RegionBoundary name="The song's level" retry={library}>
          <div className="flex items-center gap-3">
            <span className="label text-muted-foreground">Song</span>
            <SongLevelFader song={line.song} level={line.level} label={line.title} stage />
          </div>
        </RegionBoundary>
      )}
      {output?.open ? (
        <span className="flex items-center gap-2 text-lg">
          <Monitor aria-hidden className="size-6 text-playing" />
          Video on {output.display ?? "the stage screen"}
        </span>
      ) : anyVideo ? (
        <Button
          variant="outline"
          className="h-11"
          title="Put the video full screen on this screen. Tap it to come back to the set."
          onClick={onVideo}
        >
          Video
        </Button>
      ) : null}
      {deviceLost !== null && (
        <div role="alert" className="flex items-center gap-4 text-2xl text-danger">
          <span>The audio interface is gone — nothing will play.</span>
          <Button variant="danger" size="stage" onClick={() => void reconnectAudio()}>
            Reconnect
          </Button>
        </div>
      )}
      {lastRejection && (
        <p role="alert" data-testid="stage-rejection" className="text-2xl text-paused">
          {lastRejection.command}: {lastRejection.reason}
        </p>
      )}
      <RegionBoundary name="The song's files" retry={library}>
        <FileChangesLine />
      </RegionBoundary>
      {failure && (
        <p role="alert" className="text-2xl text-paused">
          Bluetooth: {failure.reason}
          {failure.count > 1 ? ` (×${failure.count})` : ""}
        </p>
      )}
      {unsaved.length > 0 && (
        // A line beside the controls, never over them: the show goes on while the disk is full.
        <p role="status" data-testid="stage-unsaved" className="basis-full text-lg text-paused">
          {unsavedLine(unsaved)}
        </p>
      )}
    </div>
  );
}

function VideoOverStage({ onClose }: { onClose: () => void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div role="dialog" aria-label="Stage video" onClick={onClose} className="fixed inset-0 z-50 cursor-none bg-stage">
      <StageVideo />
    </div>
  );
}

export function ShowModeView() {
  const [videoHere, setVideoHere] = useState(false);
  const deviceLost = useEngine((s) => s.deviceLost);
  const library = useLibrary((s) => s.library);

  // The Reconnect button lies under the overlay: a lost interface takes it down.
  useEffect(() => {
    if (deviceLost !== null) setVideoHere(false);
  }, [deviceLost]);

  useVideoOutputWatch();

  return (
    <div className="flex h-full flex-col">
      <Banner />
      <RegionBoundary name="The set" retry={library} className="flex-1 text-2xl">
        <SetBand />
      </RegionBoundary>
      <Controls onVideo={() => setVideoHere(true)} />
      <RegionBoundary name="The status bar" retry={library}>
        <StatusBar stage />
      </RegionBoundary>
      {videoHere && <VideoOverStage onClose={() => setVideoHere(false)} />}
    </div>
  );
}
