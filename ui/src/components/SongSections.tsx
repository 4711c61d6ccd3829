// The parts of the loaded song, left to right: where each begins, which one is playing, what
// comes next, and a press on any part plays the song from there. It is not a waveform and does
// not scrub: every press lands on the first frame of a part somebody marked. Markers are added as
// the band plays, at the play head, without stopping anything.
import { useEffect, useMemo, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { Crosshair, Trash2, X } from "lucide-react";
import { Button } from "./ui/button";
import { songOf, useLibrary } from "../store/library";
import { useEngine } from "../store/engine";
import { useSectionRequest } from "../store/sections";
import { engineBridge } from "../lib/ipc";
import {
  MARKER_DOT,
  MARKER_FILL,
  MARKER_FILL_NOW,
  MARKER_KINDS,
  MARKER_KIND_LABEL,
  currentSectionIndex,
  formatTenths,
  headAt,
  parseTime,
  placeSections,
  sectionsOf,
  type Placement,
  type Section,
} from "../lib/markers";
import { cn, failureText, formatFrames, headPosition, trimWhiteSpace } from "../lib/utils";
import type { Frames, MarkerId, MarkerKind, MarkerView, SongId, SongView } from "../types/contracts";

interface EditorState {
  song: SongId;
  id: MarkerId | null;
  kind: MarkerKind;
  label: string;
  /** The time box's text as typed. */
  time: string;
  /** The time box's text when the editor opened: an untouched box moves nothing. */
  openedAt: string;
}

const partName = (section: Section) => section.marker?.label ?? "Start";

function Dot({ kind }: { kind: MarkerKind | null }) {
  return (
    <span
      aria-hidden
      className={cn("inline-block size-2 shrink-0 rounded-full", kind === null && "border border-muted-foreground")}
      style={kind ? { background: MARKER_DOT[kind] } : undefined}
    />
  );
}

/** The song's length as the strip uses it: the decoder's once the song is open, else the library's. */
function useLength(view: SongView | undefined): Frames {
  const duration = useEngine((s) => s.snapshot?.duration ?? 0);
  const rate = useEngine((s) => s.snapshot?.sampleRate ?? 0);
  if (duration > 0) return duration;
  if (view?.durationSeconds != null && rate > 0) return Math.round(view.durationSeconds * rate);
  return 0;
}

/** Time left in the playing part: turned into text before it is compared, so it redraws once a second. */
function TimeLeft({ end }: { end: Frames }) {
  const text = useEngine((s) => formatFrames(Math.max(0, end - (s.snapshot?.position ?? 0)), s.snapshot?.sampleRate ?? 0));
  return <span className="tabular text-muted-foreground">{text} left</span>;
}

/**
 * The play head over the strip: the one thing here that follows every position update. It is
 * moved outside React's drawing, on the song's half seconds (`headPosition`) and whole device
 * pixels of the strip, and only when it moves one: a position event moves it a fraction of a
 * pixel on a song of a set, and each frame drawn for nothing costs the page a style, paint and
 * composite pass, ten times a second while a song plays. On whole pixels the line also stays sharp.
 */
function PlayHead({ sections, placements }: { sections: Section[]; placements: Placement[] }) {
  const head = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const el = head.current;
    if (!el) return;
    let shown = -1;
    let pixels = 0; // the strip's width in device pixels; 0 until it is known
    const draw = () => {
      const snap = useEngine.getState().snapshot;
      const position = headPosition(snap?.position ?? 0, snap?.sampleRate ?? 0, snap?.duration ?? 0);
      const at = headAt(sections, placements, position) / 100;
      const snapped = pixels > 0 ? Math.round(at * pixels) / pixels : at;
      if (snapped === shown) return;
      shown = snapped;
      el.style.transform = `translateX(${snapped * 100}%)`;
    };
    draw();
    const stop = useEngine.subscribe(draw);
    const strip = el.parentElement;
    if (!strip || typeof ResizeObserver === "undefined") return stop;
    const observer = new ResizeObserver((entries) => {
      pixels = Math.round((entries[0]?.contentRect.width ?? 0) * (window.devicePixelRatio || 1));
      draw();
    });
    observer.observe(strip);
    return () => {
      stop();
      observer.disconnect();
    };
  }, [sections, placements]);
  return (
    <span ref={head} aria-hidden data-testid="section-head" className="pointer-events-none absolute inset-0 will-change-transform">
      <span className="absolute inset-y-0 left-0 w-0.5 -translate-x-1/2 bg-foreground" />
    </span>
  );
}

function MarkerEditor({
  editor,
  length,
  onChange,
  onClose,
}: {
  editor: EditorState;
  length: Frames;
  onChange: (patch: Partial<EditorState>) => void;
  onClose: () => void;
}) {
  const [timeError, setTimeError] = useState(false);
  const name = useRef<HTMLInputElement>(null);
  // The name box takes the focus when an editor opens for a new marker or another marker.
  useEffect(() => {
    setTimeError(false);
    name.current?.focus();
  }, [editor.song, editor.id, editor.openedAt]);

  const save = (e?: FormEvent) => {
    e?.preventDefault();
    const rate = useEngine.getState().snapshot?.sampleRate ?? 0;
    const parsed = parseTime(editor.time, rate);
    if (parsed === null) {
      setTimeError(true);
      return;
    }
    const frame = length > 0 ? Math.min(length, Math.max(0, parsed)) : Math.max(0, parsed);
    const library = useLibrary.getState();
    if (editor.id === null) {
      void library.addMarker(editor.song, frame, editor.kind, editor.label);
    } else {
      const id = editor.id;
      const before = songOf(library.library, editor.song)?.markers.find((m) => m.id === id);
      const relabel = !before || before.kind !== editor.kind || before.label !== trimWhiteSpace(editor.label);
      const move = editor.time !== editor.openedAt;
      void (async () => {
        if (relabel) await library.editMarker(editor.song, id, editor.kind, editor.label);
        if (move) await library.moveMarker(editor.song, id, frame);
      })();
    }
    // Closed whether or not the calls succeed: a failure shows in the error line.
    onClose();
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    }
  };

  const field = "h-8 rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring";
  return (
    <form
      aria-label={editor.id === null ? "New section marker" : "Change section marker"}
      onSubmit={save}
      onKeyDown={onKey}
      className="floating absolute inset-x-4 top-full z-30 mt-1 flex flex-col gap-2 rounded-lg border border-border bg-card p-3 text-card-foreground"
    >
      <div className="flex flex-wrap items-end gap-3">
        <label className="flex flex-col gap-1 text-xs text-muted-foreground">
          Part
          <select aria-label="Marker part" value={editor.kind} onChange={(e) => onChange({ kind: e.target.value as MarkerKind })} className={field}>
            {MARKER_KINDS.map((k) => (
              <option key={k} value={k}>
                {MARKER_KIND_LABEL[k]}
              </option>
            ))}
          </select>
        </label>
        <label className="flex min-w-32 flex-1 flex-col gap-1 text-xs text-muted-foreground">
          Name
          <input
            ref={name}
            aria-label="Marker name"
            placeholder={MARKER_KIND_LABEL[editor.kind]}
            value={editor.label}
            onChange={(e) => onChange({ label: e.target.value })}
            className={cn(field, "text-foreground")}
          />
        </label>
        <label className="flex flex-col gap-1 text-xs text-muted-foreground">
          Begins at
          <span className="flex gap-1">
            <input
              aria-label="Marker time"
              aria-invalid={timeError}
              value={editor.time}
              onChange={(e) => {
                setTimeError(false);
                onChange({ time: e.target.value });
              }}
              className={cn(field, "tabular w-24 text-foreground", timeError && "border-danger")}
            />
            <Button
              variant="ghost"
              size="sm"
              aria-label="Set the marker to the play head"
              title="Where the song is now"
              onClick={() => {
                const snap = useEngine.getState().snapshot;
                setTimeError(false);
                onChange({ time: formatTenths(snap?.position ?? 0, snap?.sampleRate ?? 0) });
              }}
            >
              <Crosshair />
              Play head
            </Button>
          </span>
        </label>
        <span className="flex-1" />
        <div className="flex gap-2">
          {editor.id !== null && (
            <Button
              variant="danger"
              size="icon"
              aria-label="Delete marker"
              onClick={() => {
                void useLibrary.getState().removeMarker(editor.song, editor.id as MarkerId);
                onClose();
              }}
            >
              <Trash2 />
            </Button>
          )}
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit">Done</Button>
        </div>
      </div>
      {timeError && (
        <p role="alert" className="text-xs text-danger">
          Type a time like 1:23.4
        </p>
      )}
    </form>
  );
}

function MarkerList({ view, rate, editing, onOpen }: { view: SongView; rate: number; editing: MarkerId | null; onOpen: (m: MarkerView) => void }) {
  return (
    <div
      role="group"
      aria-label={`Section markers of ${view.name}`}
      className="flex h-8 items-center gap-1.5 overflow-x-auto [@media(pointer:coarse)]:h-11"
    >
      {view.markers.length === 0 ? (
        <span className="text-xs text-muted-foreground">No markers on this song yet.</span>
      ) : (
        view.markers.map((m) => {
          const at = formatFrames(m.position, rate);
          return (
            <button
              key={m.id}
              type="button"
              aria-label={`Change ${m.label}, at ${at}`}
              onClick={() => onOpen(m)}
              className={cn(
                "flex h-6 max-w-56 shrink-0 cursor-pointer items-center gap-1.5 rounded-full border px-2.5 text-xs outline-none hover:bg-secondary focus-visible:ring-2 focus-visible:ring-ring [@media(pointer:coarse)]:h-9 [@media(pointer:coarse)]:text-sm",
                editing === m.id ? "border-ring" : "border-border",
              )}
            >
              <Dot kind={m.kind} />
              <span className="truncate">{m.label}</span>
              <span className="tabular shrink-0 text-muted-foreground">{at}</span>
            </button>
          );
        })
      )}
    </div>
  );
}

export function SongSections() {
  const song = useEngine((s) => s.snapshot?.song ?? null);
  const rate = useEngine((s) => s.snapshot?.sampleRate ?? 0);
  const library = useLibrary((s) => s.library);
  const view = songOf(library, song);
  const length = useLength(view);

  // Recomputed only when the markers or the length change; the preview backend edits a song's
  // markers in place, so they are compared by what they hold. No song view is not a song without
  // markers: the library can come after the song's length is known.
  const markerKey = view ? view.markers.map((m) => `${m.id}:${m.position}:${m.kind}:${m.label}`).join("\n") : null;
  const sections = useMemo(() => (view ? sectionsOf(view.markers, length) : []), [markerKey, length]);
  const placements = useMemo(() => placeSections(sections, length), [sections, length]);
  // Read as an index: the strip redraws when the play head crosses into another part.
  const current = useEngine((s) => currentSectionIndex(sections, s.snapshot?.position ?? 0));

  const [message, setMessage] = useState<string | null>(null);
  const [listOpen, setListOpen] = useState(false);
  const [editor, setEditor] = useState<EditorState | null>(null);

  // Another song loaded: an editor opened for the previous one closes without writing, and the
  // message of a press on it goes.
  useEffect(() => {
    setEditor(null);
    setMessage(null);
  }, [song]);

  const openNew = (frame: Frames) => {
    if (song === null || !view) return;
    const time = formatTenths(frame, rate);
    // A guess corrected with one choice rather than a blank to fill.
    setEditor({ song, id: null, kind: frame < rate ? "intro" : "verse", label: "", time, openedAt: time });
  };
  const openExisting = (m: MarkerView) => {
    if (song === null) return;
    const time = formatTenths(m.position, rate);
    setEditor({ song, id: m.id, kind: m.kind, label: m.label, time, openedAt: time });
  };

  // The add-marker shortcut's request, taken at once; a request for a song no longer loaded is dropped.
  const requested = useSectionRequest((s) => s.requested);
  const openNewRef = useRef(openNew);
  openNewRef.current = openNew;
  useEffect(() => {
    if (!requested) return;
    useSectionRequest.getState().clear();
    if (requested.song === useEngine.getState().snapshot?.song) openNewRef.current(requested.frame);
  }, [requested]);

  const playFrom = (section: Section) => {
    if (song === null) return;
    setMessage(null);
    engineBridge()
      .playFrom(song, section.start)
      .catch((e) => setMessage(failureText(e)));
  };

  const now = current >= 0 ? sections[current] : undefined;
  const next = current >= 0 ? sections[current + 1] : undefined;

  return (
    <section aria-label="Sections" className="relative shrink-0 border-b border-border px-4 py-2">
      <div className="flex h-8 items-center gap-3 overflow-hidden whitespace-nowrap text-xs">
        <span className="label shrink-0 text-muted-foreground">Sections</span>
        {!view ? (
          <span className="text-muted-foreground">No song selected</span>
        ) : (
          <>
            {now && (
              <span role="group" aria-label="Playing now" className="flex shrink-0 items-center gap-1.5">
                <span className="text-muted-foreground">Now</span>
                <Dot kind={now.marker?.kind ?? null} />
                <strong className="max-w-40 truncate">{partName(now)}</strong>
                {now.end > 0 && <TimeLeft end={now.end} />}
              </span>
            )}
            {next && (
              <span role="group" aria-label="Coming up" className="flex shrink-0 items-center gap-1.5">
                <span className="text-muted-foreground">Coming up</span>
                <Dot kind={next.marker?.kind ?? null} />
                <span className="max-w-40 truncate">{partName(next)}</span>
              </span>
            )}
            <span className="min-w-0 flex-1 truncate">
              {message !== null ? (
                <span role="alert" className="flex min-w-0 items-center gap-1 text-paused">
                  <span className="truncate" title={message}>
                    {message}
                  </span>
                  <button
                    type="button"
                    aria-label="Dismiss"
                    onClick={() => setMessage(null)}
                    className="flex size-5 shrink-0 cursor-pointer items-center justify-center rounded-sm outline-none hover:bg-secondary focus-visible:ring-2 focus-visible:ring-ring"
                  >
                    <X aria-hidden className="size-3" />
                  </button>
                </span>
              ) : (
                <span className="text-muted-foreground">
                  {view.markers.length === 0 ? "No markers yet — press Add marker, or M, as each part begins" : "Press a part to play from it"}
                </span>
              )}
            </span>
            <Button
              variant="outline"
              size="sm"
              className="h-7"
              aria-label="Add section marker"
              title="Mark where a part begins, at the play head (M)"
              onClick={() => openNew(useEngine.getState().snapshot?.position ?? 0)}
            >
              Add marker
            </Button>
            <Button
              variant={listOpen ? "secondary" : "ghost"}
              size="sm"
              className="h-7"
              aria-label="Manage section markers"
              aria-pressed={listOpen}
              onClick={() => setListOpen((o) => !o)}
            >
              Edit
            </Button>
          </>
        )}
      </div>
      {view && song !== null ? (
        <div role="group" aria-label={`Sections of ${view.name}`} className="relative flex h-11 overflow-hidden">
          {sections.map((section, i) => {
            const playing = i === current;
            const at = formatFrames(section.start, rate);
            const kind = section.marker?.kind;
            const name = partName(section);
            return (
              <button
                key={section.marker?.id ?? "start"}
                type="button"
                aria-current={playing ? "true" : undefined}
                aria-label={section.marker ? `Take it from ${section.marker.label}, at ${at}` : "Take it from Start"}
                title={section.marker ? `${section.marker.label} — ${at}. Starts the song here.` : "Start — 0:00. Starts the song here."}
                onClick={() => playFrom(section)}
                style={{ width: `${placements[i]?.width ?? 0}%`, ...(kind ? (playing ? MARKER_FILL_NOW[kind] : MARKER_FILL[kind]) : {}) }}
                className={cn(
                  "flex min-w-0 shrink-0 cursor-pointer flex-col justify-center overflow-hidden rounded-md border px-1.5 text-left text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-inset",
                  !kind && "border-border",
                  !kind && playing && "bg-secondary",
                )}
              >
                <span className={cn("truncate", playing && "font-semibold")}>{name}</span>
                <span className="tabular truncate text-muted-foreground">{at}</span>
              </button>
            );
          })}
          {placements.length > 0 && <PlayHead sections={sections} placements={placements} />}
        </div>
      ) : (
        <div className="h-11 rounded-md border border-dashed border-border" />
      )}
      {listOpen && view && <MarkerList view={view} rate={rate} editing={editor?.id ?? null} onOpen={openExisting} />}
      {listOpen && !view && <div className="h-8 [@media(pointer:coarse)]:h-11" />}
      {editor && view && (
        <MarkerEditor editor={editor} length={length} onChange={(patch) => setEditor((e) => (e ? { ...e, ...patch } : e))} onClose={() => setEditor(null)} />
      )}
    </section>
  );
}
