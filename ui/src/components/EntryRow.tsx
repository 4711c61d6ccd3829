// One line of the selected set. Every property is a plain value or a handler that never
// changes, so a re-read that changes nothing on a line does not redraw it: with a set of
// hundreds of lines, only the lines whose data changed are drawn again. The editor draws only the
// lines in view, each at its place in the whole set (`top`).
import { memo, useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { TriangleAlert } from "lucide-react";
import { Button } from "./ui/button";
import { SongLevelFader } from "./SongLevelFader";
import { CueCount, ProblemsMark, SubtitlesMark, VideoMark } from "./LineMarks";
import { SongDetails } from "./SongDetails";
import { useLibrary } from "../store/library";
import { COLORS, SWATCH } from "../lib/colors";
import { cn, formatSeconds } from "../lib/utils";
import type { ColorLabel, SetlistEntryId, SetlistId, SongId } from "../types/contracts";

/** What the editor hands every line: handlers made once, reading the editor's latest state. */
export interface RowActions {
  select(index: number): void;
  play(index: number): void;
  toggleDetails(song: SongId): void;
  move(entry: SetlistEntryId, to: number): void;
  register(entry: SetlistEntryId, element: HTMLElement | null): void;
  /** The line's whole element, for its height. */
  measured(entry: SetlistEntryId, element: HTMLElement | null): void;
  dragStart(entry: SetlistEntryId, index: number): void;
  dragMove(y: number): void;
  dragEnd(y: number): void;
  dragCancel(): void;
}

export interface EntryRowProps {
  setlist: SetlistId;
  id: SetlistEntryId;
  song: SongId;
  title: string;
  artist: string;
  color: ColorLabel | null;
  notes: string;
  durationSeconds: number | null;
  missing: boolean;
  level: number;
  index: number;
  count: number;
  /** Where the line is drawn: its distance from the top of the set, in pixels. */
  top: number;
  /** The transport's line. */
  selected: boolean;
  /** The engine's loaded song is this line's song. */
  loaded: boolean;
  /** This line's song has its details open. */
  expanded: boolean;
  /** This line is being dragged. */
  inFlight: boolean;
  /** Where the gap of a drag in progress is drawn on this line. */
  gapEdge: "top" | "bottom" | null;
  actions: RowActions;
}

/** The colour words as they are named to people. */
const COLOR_NAME: Record<ColorLabel, string> = {
  red: "red",
  orange: "orange",
  yellow: "yellow",
  green: "green",
  blue: "blue",
  purple: "purple",
  grey: "gray",
};

function Swatch({ color, className }: { color: ColorLabel | null; className?: string }) {
  return (
    <span
      aria-hidden
      className={cn("block size-3 rounded-full border", color ? "border-transparent" : "border-muted-foreground", className)}
      style={color ? { background: SWATCH[color] } : undefined}
    />
  );
}

function Palette({ onChoose }: { onChoose: (color: ColorLabel | null) => void }) {
  return (
    <div role="group" aria-label="Colors" className="floating absolute left-0 top-full z-30 mt-1 flex gap-1.5 rounded-md border border-border bg-card p-1.5">
      <button type="button" aria-label="No color" title="No color" onClick={() => onChoose(null)} className="cursor-pointer rounded-full p-0.5 outline-none hover:bg-secondary focus-visible:ring-2 focus-visible:ring-ring">
        <Swatch color={null} />
      </button>
      {COLORS.map((c) => (
        <button
          key={c}
          type="button"
          aria-label={COLOR_NAME[c]}
          title={COLOR_NAME[c]}
          onClick={() => onChoose(c)}
          className="cursor-pointer rounded-full p-0.5 outline-none hover:bg-secondary focus-visible:ring-2 focus-visible:ring-ring"
        >
          <Swatch color={c} />
        </button>
      ))}
    </div>
  );
}

function RemoveQuestion({ setlist, id, title, onDone }: { setlist: SetlistId; id: SetlistEntryId; title: string; onDone: () => void }) {
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      onDone();
    }
  };
  return (
    <div
      role="group"
      aria-label={`Remove ${title}?`}
      onKeyDown={onKey}
      className="flex min-h-11 items-center gap-3 border-b border-border bg-danger/5 px-3 py-1.5 text-sm"
    >
      <span className="min-w-0 flex-1 break-words">
        Remove “<bdi>{title}</bdi>” from this set? The song stays in the library.
      </span>
      <Button
        variant="danger"
        size="sm"
        onClick={() => {
          onDone();
          void useLibrary.getState().removeSetlistEntry(setlist, id);
        }}
      >
        Remove
      </Button>
      <Button variant="ghost" size="sm" autoFocus onClick={onDone}>
        Cancel
      </Button>
    </div>
  );
}

// A set can hold hundreds of lines, so the glyphs drawn on every line are text (the grip, the
// arrows) or a shared drawing (the film), never an icon built afresh per line.
const HOVER_ONLY = "opacity-0 group-hover/row:opacity-100 focus-within:opacity-100 [@media(pointer:coarse)]:opacity-100";

function Row(p: EntryRowProps) {
  const { setlist, id, song, title, index, count, actions } = p;
  const [paletteOpen, setPaletteOpen] = useState(false);
  // Taken from the line when it is first drawn; the box is the musician's while it is on screen.
  const [note, setNote] = useState(p.notes);
  const [asking, setAsking] = useState(false);
  const element = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    actions.register(id, element.current);
    return () => actions.register(id, null);
  }, [actions, id, asking]);

  // Placed in the whole set, which is drawn only where it is seen; its position told to
  // assistive technology, which meets only the lines drawn.
  const item = {
    ref: (li: HTMLLIElement | null) => actions.measured(id, li),
    style: { position: "absolute", top: p.top, left: 0, right: 0 } as const,
    "aria-posinset": index + 1,
    "aria-setsize": count,
  };

  if (asking) {
    return (
      <li {...item}>
        <RemoveQuestion setlist={setlist} id={id} title={title} onDone={() => setAsking(false)} />
      </li>
    );
  }

  const handle = {
    onPointerDown: (e: PointerEvent<HTMLElement>) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.currentTarget.setPointerCapture(e.pointerId);
      actions.dragStart(id, index);
    },
    onPointerMove: (e: PointerEvent<HTMLElement>) => {
      if (e.currentTarget.hasPointerCapture(e.pointerId)) actions.dragMove(e.clientY);
    },
    onPointerUp: (e: PointerEvent<HTMLElement>) => {
      if (!e.currentTarget.hasPointerCapture(e.pointerId)) return;
      e.currentTarget.releasePointerCapture(e.pointerId);
      actions.dragEnd(e.clientY);
    },
    onPointerCancel: () => actions.dragCancel(),
  };

  return (
    <li {...item}>
      <div
        ref={element}
        data-entry={id}
        className={cn(
          "group/row relative flex h-11 items-center gap-2 border-b border-border px-2 text-sm",
          p.selected ? "bg-secondary" : "hover:bg-secondary/40",
          p.inFlight && "opacity-40",
        )}
      >
        {p.gapEdge && (
          <span aria-hidden className={cn("pointer-events-none absolute inset-x-0 h-0.5 bg-playing", p.gapEdge === "top" ? "-top-px" : "-bottom-px")} />
        )}
        <button
          type="button"
          tabIndex={-1}
          aria-label={`Reorder ${title}`}
          title="Drag to reorder"
          {...handle}
          className="flex h-8 w-4 shrink-0 cursor-grab touch-none items-center justify-center text-muted-foreground active:cursor-grabbing"
        >
          <span aria-hidden className="text-sm leading-none">⠿</span>
        </button>
        <div className={cn("flex shrink-0 flex-col", HOVER_ONLY)}>
          <button
            type="button"
            aria-label={`Move ${title} up`}
            title="Move up one place"
            disabled={index === 0}
            onClick={() => actions.move(id, index - 1)}
            className="flex h-4 w-5 cursor-pointer items-center justify-center rounded-sm outline-none hover:bg-secondary focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-30"
          >
            <span aria-hidden className="text-[0.625rem] leading-none">▲</span>
          </button>
          <button
            type="button"
            aria-label={`Move ${title} down`}
            title="Move down one place"
            disabled={index === count - 1}
            onClick={() => actions.move(id, index + 1)}
            className="flex h-4 w-5 cursor-pointer items-center justify-center rounded-sm outline-none hover:bg-secondary focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-30"
          >
            <span aria-hidden className="text-[0.625rem] leading-none">▼</span>
          </button>
        </div>
        <span className="tabular w-7 shrink-0 text-right text-xs text-muted-foreground">{index + 1}</span>
        <span className="relative shrink-0">
          <button
            type="button"
            aria-label={`Color for ${title}`}
            aria-expanded={paletteOpen}
            title="Color this song"
            onClick={() => setPaletteOpen((o) => !o)}
            className="flex size-6 cursor-pointer items-center justify-center rounded-full outline-none hover:bg-secondary focus-visible:ring-2 focus-visible:ring-ring"
          >
            <Swatch color={p.color} />
          </button>
          {paletteOpen && (
            <Palette
              onChoose={(color) => {
                setPaletteOpen(false);
                void useLibrary.getState().setEntryColor(setlist, id, color);
              }}
            />
          )}
        </span>
        <button
          type="button"
          aria-current={p.selected ? "true" : undefined}
          title={p.missing ? undefined : "Click to load this song, double-click to play it"}
          onClick={() => actions.select(index)}
          onDoubleClick={p.missing ? undefined : () => actions.play(index)}
          className="flex min-w-0 flex-1 cursor-pointer items-center gap-2 self-stretch text-left outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-ring"
        >
          <span data-testid="line-title" className={cn("truncate", p.selected && "font-medium", p.missing && "text-danger")}>
            {title}
          </span>
          {p.missing && (
            <span role="img" aria-label="Song is missing" title="This song's audio file could not be found" className="flex shrink-0 text-danger">
              <TriangleAlert aria-hidden className="size-3.5" />
            </span>
          )}
          {p.loaded && <span className="shrink-0 text-xs text-playing">loaded</span>}
          <CueCount song={song} />
          {!p.missing && <ProblemsMark song={song} title={title} />}
        </button>
        <span className="hidden w-40 shrink-0 truncate text-xs text-muted-foreground @min-[48rem]:block">{p.artist}</span>
        <input
          value={note}
          onChange={(e) => setNote(e.target.value)}
          onBlur={() => void useLibrary.getState().setEntryNotes(setlist, id, note)}
          placeholder="Note…"
          aria-label={`Notes for ${title}`}
          className="hidden h-7 w-36 shrink-0 truncate rounded-sm bg-transparent px-1 text-xs text-paused outline-none placeholder:text-muted-foreground/60 focus-visible:ring-2 focus-visible:ring-ring @min-[36rem]:block"
        />
        <span className="hidden w-28 shrink-0 @min-[28rem]:flex">
          {!p.missing && <SongLevelFader song={song} level={p.level} label={title} />}
        </span>
        <VideoMark song={song} title={title} />
        <SubtitlesMark song={song} title={title} />
        <span className="tabular w-12 shrink-0 text-right text-xs text-muted-foreground">
          {p.durationSeconds !== null ? formatSeconds(p.durationSeconds) : "—"}
        </span>
        <div className={cn("flex shrink-0 items-center", HOVER_ONLY)}>
          <Button
            variant="ghost"
            size="icon"
            className="size-7 text-base"
            aria-label={`Details for ${title}`}
            aria-expanded={p.expanded}
            title={p.expanded ? "Hide song details" : "Song details: name, artist, tracks, notes"}
            onClick={() => actions.toggleDetails(song)}
          >
            ⋯
          </Button>
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            aria-label="Duplicate"
            title="Duplicate this line"
            onClick={() => void useLibrary.getState().duplicateSetlistEntry(setlist, id)}
          >
            ⧉
          </Button>
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            aria-label="Remove from setlist"
            title="Remove from this setlist (the song stays in the library)"
            onClick={() => setAsking(true)}
          >
            ✕
          </Button>
        </div>
      </div>
      {p.expanded && !p.missing && <SongDetails id={song} />}
    </li>
  );
}

export const EntryRow = memo(Row);
