// Every setlist of the library, which one is selected, and what can be done to a whole set.
// Selecting a set loads it into the transport: the set being edited and the set that will be
// played are one and the same. Every action on a line acts on that line's set, never on
// whichever set happens to be selected.
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import { Copy, Heart, ListMusic, Share, Trash2 } from "lucide-react";
import { Button } from "./ui/button";
import { Names } from "./ui/names";
import { useLibrary, useLibraryClosedReason } from "../store/library";
import { useEngine } from "../store/engine";
import { cn, formatSeconds, plural, trimWhiteSpace } from "../lib/utils";
import type { Exported, SetlistId, SetlistImported, SetlistView } from "../types/contracts";

function exportReport(r: Exported): { text: ReactNode; gaps: boolean } {
  const text = (
    <>
      Exported {plural(r.songs, "song")} to “<bdi>{r.file}</bdi>”
      {r.missing > 0 && ` · ${plural(r.missing, "line")} had no song in the library`}
      {r.skipped.length > 0 && (
        <>
          {" · could not copy "}
          <Names names={r.skipped} />
        </>
      )}
    </>
  );
  return { text, gaps: r.missing > 0 || r.skipped.length > 0 };
}

function importReport(r: SetlistImported): { text: ReactNode; gaps: boolean } {
  const text = (
    <>
      Imported “<bdi>{r.name}</bdi>”, {plural(r.lines, "song")}
      {r.added > 0 && ` · added ${r.added} new`}
      {r.reused > 0 && ` · reused ${r.reused} already in the library`}
      {r.missing > 0 && ` · ${plural(r.missing, "line")} had no song to bring in`}
      {r.skipped.length > 0 && (
        <>
          {" · could not copy "}
          <Names names={r.skipped} />
        </>
      )}
    </>
  );
  return { text, gaps: r.missing > 0 || r.skipped.length > 0 };
}

/** A finished export or import, named in full: a set that left one song's click behind looks complete until the downbeat. */
function Report({ report, onDismiss }: { report: { text: ReactNode; gaps: boolean }; onDismiss: () => void }) {
  return (
    <div role="status" className={cn("flex items-start gap-2 border-b border-border px-3 py-2 text-xs", report.gaps ? "text-paused" : "text-playing")}>
      <span className="min-w-0 flex-1 break-words">{report.text}</span>
      <Button variant="ghost" size="sm" className="h-6 px-2" onClick={onDismiss}>
        Dismiss
      </Button>
    </div>
  );
}

function CreateForm({ name, onName, onDone }: { name: string; onName: (text: string) => void; onDone: () => void }) {
  const createSetlist = useLibrary((s) => s.createSetlist);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const text = trimWhiteSpace(name);
    if (text === "") return;
    // The store selects the new set, so a drop lands in it; a failure shows in the error line.
    await createSetlist(text);
    onName("");
    onDone();
  };
  return (
    <form onSubmit={(e) => void submit(e)} className="flex gap-2 border-b border-border px-3 py-2">
      <input
        autoFocus
        value={name}
        onChange={(e) => onName(e.target.value)}
        placeholder="Setlist name"
        aria-label="New setlist name"
        className="h-8 min-w-0 flex-1 rounded-md border border-input bg-transparent px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
      />
      <Button type="submit" size="sm">
        Create
      </Button>
    </form>
  );
}

function RenameBox({ setlist, onClose }: { setlist: SetlistView; onClose: () => void }) {
  const renameSetlist = useLibrary((s) => s.renameSetlist);
  const [text, setText] = useState(setlist.name);
  // Enter and Escape close the box; the blur that follows must not commit again.
  const closed = useRef(false);
  const commit = () => {
    if (closed.current) return;
    closed.current = true;
    const name = trimWhiteSpace(text);
    if (name !== "" && name !== setlist.name) void renameSetlist(setlist.id, name);
    onClose();
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      commit();
    } else if (e.key === "Escape") {
      e.preventDefault();
      closed.current = true;
      onClose();
    }
  };
  return (
    <input
      autoFocus
      value={text}
      onChange={(e) => setText(e.target.value)}
      onFocus={(e) => e.currentTarget.select()}
      onBlur={commit}
      onKeyDown={onKey}
      aria-label={`Rename ${setlist.name}`}
      className="h-9 w-full rounded-md border border-input bg-transparent px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
    />
  );
}

function DeleteQuestion({ setlist, onDone }: { setlist: SetlistView; onDone: () => void }) {
  const deleteSetlist = useLibrary((s) => s.deleteSetlist);
  return (
    <div role="group" aria-label={`Delete ${setlist.name}?`} className="flex flex-col gap-2 rounded-md border border-danger/50 p-2 text-xs">
      <p className="break-words">
        Delete “<bdi>{setlist.name}</bdi>”? The songs stay in the library.
      </p>
      <div className="flex gap-2">
        <Button
          variant="danger"
          size="sm"
          onClick={() => {
            onDone();
            void deleteSetlist(setlist.id);
          }}
        >
          Delete
        </Button>
        <Button variant="ghost" size="sm" autoFocus onClick={onDone}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

interface LineProps {
  setlist: SetlistView;
  selected: boolean;
  busy: boolean;
  onRename: (id: SetlistId) => void;
  onAskDelete: (id: SetlistId) => void;
}

function SetlistLine({ setlist, selected, busy, onRename, onAskDelete }: LineProps) {
  const { selectSetlist, duplicateSetlist, exportSetlist } = useLibrary.getState();
  const favorites = setlist.isFavorites;
  const Icon = favorites ? Heart : ListMusic;
  const count = setlist.entries.length;
  return (
    <div className={cn("group relative flex items-center rounded-md", selected ? "bg-secondary" : "hover:bg-secondary")}>
      <button
        type="button"
        aria-current={selected ? "true" : undefined}
        title={favorites ? undefined : "Double-click to rename"}
        onClick={() => void selectSetlist(setlist.id)}
        onDoubleClick={() => {
          if (!favorites) onRename(setlist.id);
        }}
        className="flex min-w-0 flex-1 cursor-pointer items-center gap-2 rounded-md px-2 py-2 text-left text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <Icon aria-hidden className={cn("size-4 shrink-0", selected ? "text-playing" : "text-muted-foreground", favorites && "fill-current")} />
        <span className="min-w-0 flex-1 truncate">{setlist.name}</span>
        <span className="tabular shrink-0 text-xs text-muted-foreground">
          {count}
          {setlist.durationSeconds !== null ? ` · ${formatSeconds(setlist.durationSeconds)}` : ""}
        </span>
      </button>
      {!favorites && (
        // Out of sight until the pointer is over the line or one of them has the keyboard focus;
        // laid over the line's end, so a name is never cut short for buttons nobody sees.
        <div className="pointer-events-none absolute inset-y-0 right-0 flex items-center rounded-r-md bg-secondary px-1 opacity-0 focus-within:pointer-events-auto focus-within:opacity-100 group-hover:pointer-events-auto group-hover:opacity-100">
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            aria-label={`Duplicate ${setlist.name}`}
            title={`Duplicate ${setlist.name}`}
            onClick={() => void duplicateSetlist(setlist.id)}
          >
            <Copy />
          </Button>
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            aria-label={`Export ${setlist.name}`}
            title={`Export ${setlist.name} as a .teskaset file`}
            disabled={busy}
            onClick={() => void exportSetlist(setlist.id)}
          >
            <Share />
          </Button>
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            aria-label={`Delete ${setlist.name}`}
            title={`Delete ${setlist.name}`}
            onClick={() => onAskDelete(setlist.id)}
          >
            <Trash2 />
          </Button>
        </div>
      )}
    </div>
  );
}

export function SetlistPicker() {
  // The library answer is new at every read, while the preview backend edits its sets in place:
  // the lines are drawn from each answer, never compared with the last.
  const library = useLibrary((s) => s.library);
  const setlists = library?.setlists ?? null;
  const busy = useLibrary((s) => s.busy);
  const exported = useLibrary((s) => s.exported);
  const setlistImported = useLibrary((s) => s.setlistImported);
  const selected = useEngine((s) => s.snapshot?.setlist ?? null);
  const { importSetlist, dismissExported, dismissSetlistImported } = useLibrary.getState();
  const closed = useLibraryClosedReason();

  const [creating, setCreating] = useState(false);
  const [newName, setNewName] = useState("");
  const [renaming, setRenaming] = useState<SetlistId | null>(null);
  const [confirming, setConfirming] = useState<SetlistId | null>(null);

  // A set that went (deleted here or elsewhere) takes its open box or question with it.
  useEffect(() => {
    if (!setlists) return;
    if (renaming !== null && !setlists.some((s) => s.id === renaming)) setRenaming(null);
    if (confirming !== null && !setlists.some((s) => s.id === confirming)) setConfirming(null);
  }, [library, setlists, renaming, confirming]);

  return (
    <section aria-label="Setlists" className="flex min-h-0 flex-1 flex-col">
      <div className="flex h-[41px] shrink-0 items-center gap-2 border-b border-border px-3">
        <h2 className="flex-1 text-sm font-semibold">Setlists</h2>
        <Button
          variant="ghost"
          size="sm"
          className="h-7"
          disabled={busy || closed !== null}
          title={closed ?? undefined}
          onClick={() => void importSetlist()}
        >
          Import
        </Button>
        <Button
          variant="outline"
          size="sm"
          className="h-7"
          aria-expanded={creating}
          disabled={closed !== null}
          title={closed ?? undefined}
          onClick={() => setCreating((c) => !c)}
        >
          New
        </Button>
      </div>
      {creating && closed === null && <CreateForm name={newName} onName={setNewName} onDone={() => setCreating(false)} />}
      {exported && <Report report={exportReport(exported)} onDismiss={dismissExported} />}
      {setlistImported && <Report report={importReport(setlistImported)} onDismiss={dismissSetlistImported} />}
      {setlists && setlists.length === 0 ? (
        <p className="p-3 text-sm text-muted-foreground">There are no setlists yet. Make one, then drop audio files into it.</p>
      ) : (
        <ul className="flex min-h-0 flex-1 flex-col gap-0.5 overflow-y-auto p-1.5">
          {(setlists ?? []).map((setlist) => (
            <li key={setlist.id}>
              {confirming === setlist.id ? (
                <DeleteQuestion setlist={setlist} onDone={() => setConfirming(null)} />
              ) : renaming === setlist.id && !setlist.isFavorites ? (
                <RenameBox setlist={setlist} onClose={() => setRenaming(null)} />
              ) : (
                <SetlistLine
                  setlist={setlist}
                  selected={setlist.id === selected}
                  busy={busy}
                  onRename={setRenaming}
                  onAskDelete={setConfirming}
                />
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
