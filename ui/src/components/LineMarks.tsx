// The small marks on a setlist line that speak of the line's song: its stage video, its
// subtitles, its Bluetooth cues. Each reads only the one value it draws from the library, so a
// re-read of a library that changed nothing on a line does not redraw its marks.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Bluetooth, Captions, Film, TriangleAlert } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { songOf, useLibrary } from "../store/library";
import { videoUrl } from "../lib/ipc";
import { PREVIEW_HEIGHT, PREVIEW_WIDTH, previewPlace } from "../lib/media";
import { cn, plural } from "../lib/utils";
import { VideoFileRow } from "./VideoFileRow";
import { VideoFadeControl } from "./VideoFadeControl";
import type { SongId, VideoFadeView } from "../types/contracts";

const NO_FADE: VideoFadeView = { inMs: 0, outMs: 0 };

/** Everything the video mark draws, as text: the mark redraws only when this changes. */
function videoFacts(song: SongId) {
  return (s: ReturnType<typeof useLibrary.getState>) => {
    const view = songOf(s.library, song);
    if (!view?.video) return null;
    return JSON.stringify([view.video, view.videoFade ?? NO_FADE, view.videoLoops ?? false]);
  };
}

function PreviewPanel({ song, title, anchor, onClose }: { song: SongId; title: string; anchor: HTMLElement; onClose: () => void }) {
  // Drawn from the song as it is now; the mark redraws this whenever what it shows changes.
  const view = songOf(useLibrary.getState().library, song);
  const panel = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState(() => previewPlace(anchor.getBoundingClientRect(), window.innerWidth, window.innerHeight));

  useLayoutEffect(() => {
    setPlace(previewPlace(anchor.getBoundingClientRect(), window.innerWidth, window.innerHeight));
  }, [anchor]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    const onPointer = (e: PointerEvent) => {
      const target = e.target as Node;
      if (panel.current?.contains(target) || anchor.contains(target)) return;
      onClose();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPointer);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPointer);
    };
  }, [anchor, onClose]);

  if (!view?.video) return null;
  const video = view.video;
  const url = videoUrl(video.asset);
  const { importVideo, clearVideo } = useLibrary.getState();
  return createPortal(
    <div
      ref={panel}
      role="dialog"
      aria-label={`Video for ${title}`}
      style={{ top: place.top, left: place.left, width: PREVIEW_WIDTH, maxHeight: PREVIEW_HEIGHT }}
      className="floating fixed z-50 flex flex-col gap-3 overflow-auto rounded-lg border border-border bg-card p-3 text-card-foreground"
    >
      {url !== null ? (
        <video
          src={url}
          muted
          loop
          autoPlay
          playsInline
          controls
          aria-label={`${title} video preview`}
          className="aspect-square w-full bg-stage object-contain"
        />
      ) : (
        <div className="flex aspect-square w-full items-center justify-center bg-stage">
          <span className="rounded-md bg-card px-2 py-1 text-sm text-muted-foreground">The preview plays in the app.</span>
        </div>
      )}
      <VideoFileRow
        label={title}
        video={video}
        wide
        previewable={false}
        onImport={() => void importVideo(song)}
        onClear={() => {
          onClose();
          void clearVideo(song);
        }}
      />
      <VideoFadeControl song={song} name={title} fade={view.videoFade ?? NO_FADE} loops={view.videoLoops ?? false} />
    </div>,
    document.body,
  );
}

const FILM = "teska-film";

/** The film drawing, once per page: every line without a video offers one, hundreds at a time. */
export function LineGlyphs() {
  return (
    <svg aria-hidden width="0" height="0" className="absolute">
      <symbol id={FILM} viewBox="0 0 24 24">
        <Film />
      </symbol>
    </svg>
  );
}

function FilmGlyph() {
  return (
    <svg aria-hidden viewBox="0 0 24 24" className="size-3.5">
      <use href={`#${FILM}`} />
    </svg>
  );
}

export function VideoMark({ song, title }: { song: SongId; title: string }) {
  const facts = useLibrary(videoFacts(song));
  const [open, setOpen] = useState(false);
  const icon = useRef<HTMLButtonElement>(null);
  // The panel closes when its video is removed.
  useEffect(() => {
    if (facts === null) setOpen(false);
  }, [facts]);

  if (facts === null) {
    return (
      <span className="flex w-4 shrink-0 justify-center">
        <button
          type="button"
          aria-label={`Add a video to ${title}`}
          title="Add a video to play on the stage screen behind this song"
          onClick={() => void useLibrary.getState().importVideo(song)}
          className="cursor-pointer rounded-sm text-muted-foreground opacity-0 outline-none group-hover/row:opacity-60 focus-visible:opacity-100 focus-visible:ring-2 focus-visible:ring-ring"
        >
          <FilmGlyph />
        </button>
      </span>
    );
  }
  const video = songOf(useLibrary.getState().library, song)?.video;
  const advice = video?.advice ?? [];
  const tooltip = advice.length === 0 ? `Video: ${video?.file} — click to preview` : `Video: ${video?.file} — ${advice.join("; ")}`;
  return (
    <span className="relative flex w-4 shrink-0 justify-center">
      <button
        ref={icon}
        type="button"
        aria-label={`${title} has a video`}
        aria-expanded={open}
        title={tooltip}
        onClick={() => setOpen((o) => !o)}
        className="cursor-pointer rounded-sm text-paused outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <Film aria-hidden className="size-3.5" />
      </button>
      {advice.length > 0 && (
        <span role="img" aria-label="may not look right on stage" className="pointer-events-none absolute -right-0.5 -top-0.5 size-1.5 rounded-full bg-danger" />
      )}
      {open && icon.current && <PreviewPanel song={song} title={title} anchor={icon.current} onClose={() => setOpen(false)} />}
    </span>
  );
}

export function SubtitlesMark({ song, title }: { song: SongId; title: string }) {
  const [file, cues] = useLibrary(
    useShallow((s) => {
      const subtitles = songOf(s.library, song)?.subtitles;
      return subtitles ? [subtitles.file, subtitles.cues] : [null, 0];
    }),
  );
  return (
    <span className="flex w-4 shrink-0 justify-center">
      {file !== null && (
        <span role="img" aria-label={`${title} has subtitles`} title={`Subtitles: ${file} · ${plural(cues as number, "line")}`} className="flex text-paused">
          <Captions aria-hidden className="size-3.5" />
        </span>
      )}
    </span>
  );
}

/**
 * What keeps the line's song from playing as it should (a track at another rate, a damaged file),
 * on the line itself: the first problem in words, every problem in the mark's name. Drawn only on
 * the lines that have one.
 */
export function ProblemsMark({ song, title }: { song: SongId; title: string }) {
  const problems = useLibrary((s) => songOf(s.library, song)?.problems.join("\n") ?? "");
  if (problems === "") return null;
  const all = problems.split("\n");
  const name = `Problems with ${title}: ${all.join(" · ")}`;
  return (
    // At most under half the line, so the title, by which the line is found, keeps its room.
    <span role="img" data-testid="line-problems" aria-label={name} title={all.join("\n")} className="flex min-w-0 max-w-[45%] shrink-[100] items-center gap-1 text-xs text-paused">
      <TriangleAlert aria-hidden className="size-3.5 shrink-0" />
      <span aria-hidden className="truncate">
        {all[0]}
        {all.length > 1 ? ` (+${all.length - 1})` : ""}
      </span>
    </span>
  );
}

export function CueCount({ song }: { song: SongId }) {
  const count = useLibrary((s) => songOf(s.library, song)?.cues.length ?? 0);
  if (count === 0) return null;
  return (
    <span title={`${count} Bluetooth ${count === 1 ? "interaction" : "interactions"}`} className={cn("flex shrink-0 items-center gap-0.5 text-xs text-muted-foreground")}>
      <Bluetooth aria-hidden className="size-3" />
      <span className="tabular">{count}</span>
    </span>
  );
}
