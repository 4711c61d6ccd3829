// Everything about one song that is not its place in the set, opened under a line, laid out as
// the questions are asked at soundcheck: the song, its audio and stage screen, then its Bluetooth cues. Every file is one row of the
// same shape, with the same verbs wherever a file can be attached; removing the whole song sits
// apart at the foot, where a hand reaching for Replace does not press it.
import { useEffect, useState, type ReactNode } from "react";
import { X } from "lucide-react";
import { Button } from "./ui/button";
import { SongCues } from "./SongCues";
import { songOf, useLibrary } from "../store/library";
import { emptyDraft, useSongDrafts, type DraftField } from "../store/drafts";
import { cn, formatDate, plural, trimWhiteSpace } from "../lib/utils";
import { TRACK_ROLES, type SongId, type SongView, type TrackRole } from "../types/contracts";
import { StageScreen } from "./StageScreen";
import { FileActions, StatusMark, type FileStatus } from "./FileActions";

export const ROLE: Record<TrackRole, { label: string; hint: string; required: boolean }> = {
  backing: { label: "Backing", hint: "PA · required", required: true },
  click: { label: "Click", hint: "Monitors · optional", required: false },
  guide: { label: "Guide", hint: "Monitors · optional", required: false },
};

function Part({ title, summary, children }: { title: string; summary?: ReactNode; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex min-w-0 flex-col gap-3">
      <div className="flex items-baseline gap-3 border-b border-border pb-1.5">
        <h3 className="label flex-1 text-muted-foreground">{title}</h3>
        {summary}
      </div>
      {children}
    </section>
  );
}

const FIELD = "w-full min-w-0 rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring";

function SongFields({ view }: { view: SongView }) {
  const id = view.id;
  const draft = useSongDrafts((s) => s.drafts[id]) ?? emptyDraft();
  const type = (field: DraftField) => (e: { target: { value: string } }) => useSongDrafts.getState().type(id, field, e.target.value);

  // All three go at once, also when nothing changed. A field nobody typed in sends what the
  // library holds now, never a copy taken when the panel opened; a blanked name sends the
  // stored one, so a song never loses its name.
  const save = () => {
    const stored = songOf(useLibrary.getState().library, id);
    if (!stored) return;
    const typed = useSongDrafts.getState().drafts[id] ?? emptyDraft();
    const name = typed.name === null ? stored.name : trimWhiteSpace(typed.name) || stored.name;
    void useLibrary.getState().updateSong(id, name, typed.artist ?? stored.artist, typed.notes ?? stored.notes);
  };

  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-col gap-3 sm:flex-row lg:flex-col xl:flex-row">
        <label className="flex min-w-0 flex-1 flex-col gap-1 text-xs text-muted-foreground">
          Name
          <input aria-label="Song name" value={draft.name ?? view.name} onChange={type("name")} onBlur={save} className={cn(FIELD, "h-8 text-foreground")} />
        </label>
        <label className="flex min-w-0 flex-1 flex-col gap-1 text-xs text-muted-foreground">
          Artist
          <input
            aria-label="Artist"
            placeholder="Who recorded it"
            value={draft.artist ?? view.artist}
            onChange={type("artist")}
            onBlur={save}
            className={cn(FIELD, "h-8 text-foreground")}
          />
        </label>
      </div>
      <label className="flex flex-col gap-1 text-xs text-muted-foreground">
        Notes
        <textarea
          aria-label="Song notes"
          placeholder="Anything to remember when this one comes up"
          rows={3}
          value={draft.notes ?? view.notes}
          onChange={type("notes")}
          onBlur={save}
          className={cn(FIELD, "resize-y py-1.5 text-foreground")}
        />
      </label>
    </div>
  );
}

function AudioRow({ view, role }: { view: SongView; role: TrackRole }) {
  const about = ROLE[role];
  const file = view.audio[role];
  const status: FileStatus = file ? "ready" : about.required ? "bad" : "empty";
  const what = `${role} track`;
  return (
    <div role="group" aria-label={`${about.label} track`} className="flex flex-wrap items-center gap-3">
      <StatusMark status={status} />
      <div className="flex w-28 shrink-0 flex-col">
        <span className="text-sm font-medium">{about.label}</span>
        <span className="text-xs text-muted-foreground">{about.hint}</span>
      </div>
      <div className="flex min-w-0 flex-1 flex-col text-xs">
        {file ? (
          <>
            <span className="truncate text-sm" title={file.file}>
              {file.file}
            </span>
            <span className="text-muted-foreground">added {formatDate(file.importedAt)}</span>
          </>
        ) : about.required ? (
          <span className="text-sm text-danger">Missing — this song cannot play</span>
        ) : (
          <span className="text-sm text-muted-foreground">None</span>
        )}
      </div>
      <FileActions
        what={what}
        song={view.name}
        has={!!file}
        question={`Take the ${what} off this song? The file stays on disk.`}
        onChoose={() => void useLibrary.getState().importAudio(view.id, role)}
        onRemove={() => void useLibrary.getState().clearAudio(view.id, role)}
      />
    </div>
  );
}

function RemoveSong({ view }: { view: SongView }) {
  const [asking, setAsking] = useState(false);
  return (
    <div className="flex flex-wrap items-center gap-3 border-t border-border pt-3 text-xs text-muted-foreground">
      <span className="flex-1">Changes are saved as you make them.</span>
      {asking ? (
        <div role="group" aria-label={`Remove ${view.name}?`} className="flex flex-wrap items-center gap-2 text-foreground">
          <span className="break-words">
            Remove “<bdi>{view.name}</bdi>” from the library, and from every setlist it is in? Its files are left on disk.
          </span>
          <Button
            variant="danger"
            size="sm"
            onClick={() => {
              setAsking(false);
              void useLibrary.getState().removeSong(view.id);
            }}
          >
            Remove
          </Button>
          <Button variant="ghost" size="sm" autoFocus onClick={() => setAsking(false)}>
            Cancel
          </Button>
        </div>
      ) : (
        <Button variant="danger" size="sm" onClick={() => setAsking(true)}>
          Remove song
        </Button>
      )}
    </div>
  );
}

/**
 * The details of one song. `roles` narrows the audio rows shown (all three, in role order, by
 * default), `stage` whether the stage-screen section is shown and `cues` whether its Bluetooth cues
 * are listed (yes to both by default). The panel draws nothing once the song has left the library.
 */
export function SongDetails({
  id,
  roles = TRACK_ROLES,
  stage = true,
  cues = true,
}: {
  id: SongId;
  roles?: readonly TrackRole[];
  stage?: boolean;
  cues?: boolean;
}) {
  const library = useLibrary((s) => s.library);
  const view = songOf(library, id);
  // One draft per song, shared by every panel of it and dropped when the last one goes.
  useEffect(() => useSongDrafts.getState().hold(id), [id]);
  if (!view) return null;

  const attached = roles.filter((r) => view.audio[r]).length;
  return (
    <div className="mx-2 my-2 flex flex-col gap-4 rounded-lg border border-border bg-elevated p-4 sm:ml-12">
      <div className="grid gap-6 lg:grid-cols-[minmax(15rem,2fr)_3fr]">
        <Part title="Song">
          <SongFields view={view} />
        </Part>
        <div className="flex min-w-0 flex-col gap-6">
          <Part
            title="Audio"
            summary={
              <span className={cn("text-xs", view.audio.backing ? "text-playing" : "text-danger")}>
                {attached} of {plural(roles.length, "track")}
              </span>
            }
          >
            <div className="flex flex-col gap-3">
              {roles.map((role) => (
                <AudioRow key={role} view={view} role={role} />
              ))}
            </div>
          </Part>
          {stage && <StageScreen view={view} />}
        </div>
      </div>
      {cues && <SongCues song={view} />}
      {view.problems.length > 0 && (
        <ul aria-label={`Problems with ${view.name}`} className="flex flex-col gap-1 text-xs text-danger">
          {view.problems.map((problem, i) => (
            <li key={i} className="flex items-start gap-1.5 break-words">
              <X aria-hidden className="mt-0.5 size-3.5 shrink-0" />
              <span className="min-w-0">{problem}</span>
            </li>
          ))}
        </ul>
      )}
      <RemoveSong view={view} />
    </div>
  );
}
