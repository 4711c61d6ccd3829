// The selected set, in the order it will be played, one line per song; and the drop target for
// audio files, which is how a show is built and why this panel fills the screen. Lines are
// reordered by dragging a handle with pointer events (the web view's own drag and drop belongs
// to the shell, for dropped files) or one step at a time with the arrows.
import { useMemo, useRef, useState } from "react";
import { FileAudio, Music } from "lucide-react";
import { Button } from "./ui/button";
import { Names } from "./ui/names";
import { EntryRow, type RowActions } from "./EntryRow";
import { LineGlyphs } from "./LineMarks";
import { useSelectedSetlist } from "../store/selection";
import { useLibrary, useLibraryClosedReason } from "../store/library";
import { useEngine } from "../store/engine";
import { useFileDrop } from "../lib/drops";
import { gapAt, moveIndexForGap } from "../lib/reorder";
import { cn, formatSeconds, plural } from "../lib/utils";
import { remPixels, useRowsInView } from "../lib/rows-in-view";
import type { Imported, SetlistEntryId, SetlistView, SongId } from "../types/contracts";

function ImportReport({ imported }: { imported: Imported }) {
  const skipped = imported.skipped.length > 0;
  const problems = imported.problems ?? [];
  // A track's file chosen for a song adds no song: only what it brings is told.
  const onlyProblems = imported.added === 0 && !skipped && problems.length > 0;
  return (
    <div
      role="status"
      data-testid="import-report"
      className={cn("flex items-start gap-3 border-b border-border px-4 py-2 text-sm", skipped || problems.length > 0 ? "text-paused" : "text-playing")}
    >
      <span className="flex min-w-0 flex-1 flex-col gap-0.5 break-words">
        {!onlyProblems && (
          <span>
            {imported.added > 0 ? `Added ${plural(imported.added, "song")}` : "Nothing was added"}
            {/* Named, so a drop that quietly left out album art does not look broken. */}
            {skipped && (
              <>
                {" · skipped "}
                <Names names={imported.skipped} />
                {" — not audio this build can play"}
              </>
            )}
          </span>
        )}
        {problems.map((problem, i) => (
          <span key={i} className="text-danger">
            {problem}
          </span>
        ))}
      </span>
      <Button variant="ghost" size="sm" className="h-6 px-2" onClick={() => useLibrary.getState().dismissImported()}>
        Dismiss
      </Button>
    </div>
  );
}

function EmptySet({ over }: { over: boolean }) {
  return (
    <div className="flex flex-1 items-center justify-center p-6">
      <div
        className={cn(
          "flex max-w-md flex-col items-center gap-2 rounded-xl border-2 border-dashed p-8 text-center",
          over ? "border-playing" : "border-border",
        )}
      >
        <Music aria-hidden className="size-8 text-muted-foreground" />
        <p className="text-base font-medium">Drop audio files here</p>
        <p className="text-sm text-muted-foreground">
          mp3, wav, flac, aiff or ogg. Each file becomes a song in this set, in the order you drop them — drag them by the handle to change it.
        </p>
      </div>
    </div>
  );
}

function DropOverlay({ name }: { name: string }) {
  // Covers the whole panel, so there is nothing to aim at; lets the pointer through.
  return (
    <div className="pointer-events-none absolute inset-0 z-20 flex items-center justify-center p-6">
      <div className="flex flex-col items-center gap-2 rounded-xl border-2 border-dashed border-playing bg-background/80 px-10 py-8 text-center text-playing">
        <FileAudio aria-hidden className="size-8" />
        <p className="max-w-full truncate text-base font-medium">
          Add to <bdi>{name}</bdi>
        </p>
        <p className="text-sm">One song per file, at the end of the set</p>
      </div>
    </div>
  );
}

function Lines({ setlist }: { setlist: SetlistView }) {
  const loadedSong = useEngine((s) => s.snapshot?.song ?? null);
  const transportIndex = useEngine((s) => s.snapshot?.index ?? null);
  const [dragging, setDragging] = useState<SetlistEntryId | null>(null);
  const [gap, setGap] = useState<number | null>(null);
  const [expanded, setExpanded] = useState<SongId | null>(null);
  // The line holding the keyboard: kept drawn while it is scrolled away, so nothing typed in it
  // is lost and the keyboard stays where it was.
  const [focused, setFocused] = useState<SetlistEntryId | null>(null);

  const keys = setlist.entries.map((e) => e.id);
  // A line is h-11 until measured.
  const estimate = useMemo(() => remPixels(2.75), []);
  const kept: number[] = [];
  setlist.entries.forEach((e, i) => {
    if (e.id === dragging || e.id === focused || e.song === expanded) kept.push(i);
  });
  const rows = useRowsInView(keys, estimate, kept);

  // The handlers below are made once and read the latest set through this reference, so the
  // lines' properties stay the same from one drawing to the next.
  const latest = useRef({ setlist, dragging, rows });
  latest.current = { setlist, dragging, rows };
  const elements = useRef(new Map<SetlistEntryId, HTMLElement>());
  const list = useRef<HTMLUListElement | null>(null);
  // The select a click sent, so a double-click plays only once the transport has answered it.
  const lastSelect = useRef<Promise<void>>(Promise.resolve());
  const haltsAtSelect = useRef(0);

  const actions = useMemo<RowActions>(() => {
    // Every line counts, drawn or not: a line not drawn is where the whole set places it.
    const pointerGap = (y: number) => {
      const top = list.current?.getBoundingClientRect().top ?? 0;
      return gapAt(
        y,
        latest.current.setlist.entries.map((e, i) => {
          const el = elements.current.get(e.id);
          if (el) {
            const box = el.getBoundingClientRect();
            return { top: box.top, height: box.height };
          }
          const place = latest.current.rows.place(i);
          return { top: top + place.top, height: place.height };
        }),
      );
    };
    const stop = () => {
      setDragging(null);
      setGap(null);
    };
    return {
      select: (index) => {
        haltsAtSelect.current = useEngine.getState().halts;
        lastSelect.current = useEngine.getState().dispatch({ type: "SelectSongAt", index });
      },
      play: (index) => {
        // The two clicks before a double-click have already sent the select: it is not sent
        // again, and Play goes only when the transport confirms that line is loaded, and only if
        // no Stop or Panic was pressed while the select waited its turn.
        void lastSelect.current.then(() => {
          const engine = useEngine.getState();
          if (engine.snapshot?.index === index && engine.halts === haltsAtSelect.current) void engine.dispatch({ type: "Play" });
        });
      },
      toggleDetails: (song) => setExpanded((open) => (open === song ? null : song)),
      move: (entry, to) => {
        const { setlist: set } = latest.current;
        if (to < 0 || to >= set.entries.length) return;
        void useLibrary.getState().moveSetlistEntry(set.id, entry, to);
      },
      register: (entry, element) => {
        if (element) elements.current.set(entry, element);
        else elements.current.delete(entry);
      },
      measured: (entry, element) => latest.current.rows.measured(entry, element),
      dragStart: (entry, index) => {
        setDragging(entry);
        setGap(index);
      },
      dragMove: (y) => setGap(pointerGap(y)),
      dragEnd: (y) => {
        const target = pointerGap(y);
        const { setlist: set, dragging: entry } = latest.current;
        stop();
        if (entry === null) return;
        const from = set.entries.findIndex((e) => e.id === entry);
        if (from < 0) return;
        const to = moveIndexForGap(from, target);
        if (to !== null) void useLibrary.getState().moveSetlistEntry(set.id, entry, to);
      },
      dragCancel: stop,
    };
  }, []);

  const n = setlist.entries.length;
  const entryOf = (target: EventTarget | null) =>
    (target instanceof Element ? target.closest("[data-row-key]")?.getAttribute("data-row-key") : null) ?? null;
  return (
    <div
      ref={rows.scroller}
      onFocus={(e) => setFocused(entryOf(e.target))}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(null);
      }}
      className={cn("@container min-h-0 flex-1 overflow-y-auto", dragging !== null && "select-none")}
    >
      <ul ref={list} className="relative" style={{ height: rows.total }}>
        {rows.drawn.map(({ index, top }) => {
          const entry = setlist.entries[index];
          return (
            <EntryRow
              key={entry.id}
              setlist={setlist.id}
              id={entry.id}
              song={entry.song}
              title={entry.title}
              artist={entry.artist}
              color={entry.color}
              notes={entry.notes}
              durationSeconds={entry.durationSeconds}
              missing={entry.missing}
              level={entry.level}
              index={index}
              count={n}
              top={top}
              selected={index === transportIndex}
              loaded={entry.song === loadedSong}
              expanded={entry.song === expanded}
              inFlight={entry.id === dragging}
              gapEdge={gap === null ? null : gap === index ? "top" : gap === n && index === n - 1 ? "bottom" : null}
              actions={actions}
            />
          );
        })}
      </ul>
    </div>
  );
}

export function SetlistEditor() {
  const setlist = useSelectedSetlist();
  const busy = useLibrary((s) => s.busy);
  const imported = useLibrary((s) => s.imported);
  const drop = useFileDrop(setlist?.id ?? null);
  const closed = useLibraryClosedReason();
  const openFailure = useLibrary((s) => s.openFailure);
  const runLog = useLibrary((s) => s.runLog);

  if (!setlist && closed !== null) {
    // No library: nothing here can work, and the musician is told why in full, with where the
    // run's log is. A drop is still taken from the web view, and imports nothing.
    return (
      <section
        aria-label="Setlist"
        onDragOver={drop.onDragOver}
        onDragLeave={drop.onDragLeave}
        onDrop={drop.onDrop}
        className="flex min-h-0 flex-1 items-center justify-center p-6"
      >
        <div role="alert" data-testid="library-closed" className="flex max-w-xl flex-col gap-2 text-sm">
          <p className="font-semibold text-danger">The library could not be opened.</p>
          <p className="break-words">{openFailure}</p>
          <p className="break-words text-muted-foreground">
            {runLog !== null ? `This run's log is in ${runLog}.` : "This run's log is kept in memory only: nowhere could take it."}
          </p>
          <p className="text-muted-foreground">
            Nothing is written to the library until it opens. Put it right, then start TESKA again.
          </p>
        </div>
      </section>
    );
  }

  if (!setlist) {
    // Nothing to drop into; a drop here is still taken from the web view, which would otherwise
    // navigate to the file and replace the window, and it imports nothing.
    return (
      <section
        aria-label="Setlist"
        onDragOver={drop.onDragOver}
        onDragLeave={drop.onDragLeave}
        onDrop={drop.onDrop}
        className="flex min-h-0 flex-1 items-center justify-center p-6"
      >
        <p className="text-sm text-muted-foreground">No setlist is selected. Make one to start dropping songs into it.</p>
      </section>
    );
  }

  const count = setlist.entries.length;
  return (
    <section
      aria-label="Setlist"
      onDragOver={drop.onDragOver}
      onDragLeave={drop.onDragLeave}
      onDrop={drop.onDrop}
      className={cn("relative flex min-h-0 min-w-0 flex-1 flex-col", drop.over && "bg-playing/5")}
    >
      <div className="flex h-[41px] shrink-0 items-center gap-3 border-b border-border px-4">
        <h2 className="min-w-0 truncate text-sm font-semibold">{setlist.name}</h2>
        <span className="shrink-0 text-xs text-muted-foreground">
          {plural(count, "song")}
          {setlist.durationSeconds !== null ? ` · ${formatSeconds(setlist.durationSeconds)}` : ""}
        </span>
        <span className="flex-1" />
        <Button variant="outline" size="sm" className="h-7" disabled={busy} onClick={() => void useLibrary.getState().addFiles(setlist.id)}>
          Add audio files…
        </Button>
      </div>
      <LineGlyphs />
      {imported && <ImportReport imported={imported} />}
      {count === 0 ? <EmptySet over={drop.over} /> : <Lines key={setlist.id} setlist={setlist} />}
      {drop.over && <DropOverlay name={setlist.name} />}
    </section>
  );
}
