// Writing and timing a song's subtitles without leaving the application, the way lyrics are
// timed by hand: paste the words, load the song, press Play, and press Mark as each line begins.
// Nothing reaches the core until Save; every other way out drops the changes.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { createPortal } from "react-dom";
import { Pause, Play, Trash2, X } from "lucide-react";
import { Button } from "./ui/button";
import { songOf, useLibrary } from "../store/library";
import { useEngine } from "../store/engine";
import { engineBridge } from "../lib/ipc";
import { checked } from "../lib/answers";
import { draftToCues, formatTime, linesOf, parseTime, type DraftLine } from "../lib/subtitles";
import { cn, plural, trimWhiteSpace } from "../lib/utils";
import type { CueView, SongId } from "../types/contracts";

/** The musician's explanation of how subtitles work. */
export function SubtitlesHelp({ className }: { className?: string }) {
  return (
    <div className={cn("flex flex-col gap-2 text-xs text-muted-foreground", className)}>
      <p>
        Subtitles are shown large at the bottom of the stage screen while this song plays or is paused — with or without a video, so a song
        with only words is a lyric screen.
      </p>
      <p>
        Each line has a start and an end, counted from the top of the <em>song</em>, not the video: a seek or a restart shows the right line
        straight away.
      </p>
      <p>
        Choose an <strong>.srt</strong> or <strong>.vtt</strong> from any subtitle editor, or write them here: paste the lyrics, load the song,
        press Play, and press <strong>Mark</strong> as each line begins. They are saved as an .srt in the song's folder, and travel with it.
      </p>
    </div>
  );
}

/** The time field of a row: typing changes only its text; leaving it reads the time back, to the hundredth. */
function TimeInput({ label, value, onChange }: { label: string; value: number | null; onChange: (ms: number | null) => void }) {
  const [text, setText] = useState(() => formatTime(value));
  // A time set from elsewhere (Mark, the first read) shows at once.
  useEffect(() => setText(formatTime(value)), [value]);
  return (
    <input
      aria-label={label}
      value={text}
      placeholder="–:––.––"
      inputMode="decimal"
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        const ms = parseTime(text);
        onChange(ms);
        setText(formatTime(ms));
      }}
      className="tabular h-8 w-24 rounded-md border border-input bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
    />
  );
}

interface RowProps {
  line: DraftLine;
  at: number;
  current: boolean;
  canPlay: boolean;
  onTime: (key: number, field: "start" | "end", ms: number | null) => void;
  onText: (key: number, text: string) => void;
  onPlay: (key: number) => void;
  onRemove: (key: number) => void;
}

// One row per line, redrawn only when its own line, place or highlight changes: a song may have
// thousands of lines, and typing in one must not redraw the others.
const LineRow = memo(function LineRow({ line, at, current, canPlay, onTime, onText, onPlay, onRemove }: RowProps) {
  const n = at + 1;
  const rows = Math.max(1, line.text.split("\n").length);
  return (
    <li className={cn("flex items-start gap-2 rounded-md px-2 py-1", current && "bg-paused/15")}>
      <span className="tabular w-8 shrink-0 pt-1.5 text-right text-xs text-muted-foreground">{n}</span>
      <TimeInput label={`Start of line ${n}`} value={line.start} onChange={(ms) => onTime(line.key, "start", ms)} />
      <TimeInput label={`End of line ${n}`} value={line.end} onChange={(ms) => onTime(line.key, "end", ms)} />
      <textarea
        aria-label={`Text of line ${n}`}
        rows={rows}
        value={line.text}
        onChange={(e) => onText(line.key, e.target.value)}
        className="min-w-0 flex-1 resize-none rounded-md border border-input bg-background px-2 py-1 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
      />
      <Button variant="ghost" size="icon" aria-label={`Play from line ${n}`} disabled={!canPlay} onClick={() => onPlay(line.key)}>
        <Play aria-hidden />
      </Button>
      <Button variant="ghost" size="icon" aria-label={`Remove line ${n}`} onClick={() => onRemove(line.key)}>
        <Trash2 aria-hidden />
      </Button>
    </li>
  );
});

/** The loaded song's play position in milliseconds, when this song is the loaded one. */
function nowOf(song: SongId): number | null {
  const s = useEngine.getState().snapshot;
  if (!s || s.song !== song || !(s.sampleRate > 0)) return null;
  return Math.round((s.position / s.sampleRate) * 1000);
}

function Timing({
  song,
  name,
  cursor,
  lines,
  onMark,
  onEndLast,
  onFrom,
}: {
  song: SongId;
  name: string;
  cursor: number;
  lines: number;
  onMark: () => void;
  onEndLast: () => void;
  onFrom: (n: number) => void;
}) {
  const loaded = useEngine((s) => s.snapshot?.song === song);
  const playing = useEngine((s) => s.snapshot?.song === song && s.snapshot.context === "playing");
  const now = useEngine((s) => (s.snapshot?.song === song && s.snapshot.sampleRate > 0 ? formatTime(Math.round((s.snapshot.position / s.snapshot.sampleRate) * 1000)) : ""));
  const dispatch = useEngine((s) => s.dispatch);

  if (!loaded) {
    return (
      <div role="group" aria-label="Timing" className="flex flex-wrap items-center gap-3 text-sm">
        <span className="text-muted-foreground">Load this song to time lines against it.</span>
        <Button variant="outline" size="sm" onClick={() => void dispatch({ type: "SelectSong", songId: song })}>
          Load {name}
        </Button>
      </div>
    );
  }
  const marking = cursor < lines;
  const label: "Pause" | "Play" = playing ? "Pause" : "Play";
  return (
    <div role="group" aria-label="Timing" className="flex flex-wrap items-center gap-3 text-sm">
      <Button variant="outline" size="sm" aria-label={label} onClick={() => void dispatch({ type: label })}>
        {playing ? <Pause aria-hidden /> : <Play aria-hidden />}
        {label}
      </Button>
      <span data-testid="subtitle-now" className="tabular w-20 text-base">
        {now}
      </span>
      {marking ? (
        <Button variant="playing" size="sm" aria-label={`Mark line ${cursor + 1}`} title="Starts this line now, and ends the one before it" onClick={onMark}>
          Mark line {cursor + 1}
        </Button>
      ) : cursor > 0 ? (
        <Button variant="outline" size="sm" onClick={onEndLast}>
          End last line
        </Button>
      ) : null}
      {lines > 0 && (
        <label className="flex items-center gap-2 text-xs text-muted-foreground">
          from line
          <input
            type="number"
            aria-label="Mark from line"
            min={1}
            max={lines}
            value={Math.min(cursor, lines - 1) + 1}
            onChange={(e) => {
              const n = Number(e.target.value);
              if (Number.isFinite(n)) onFrom(n);
            }}
            className="tabular h-8 w-16 rounded-md border border-input bg-background px-2 text-sm text-foreground"
          />
        </label>
      )}
    </div>
  );
}

const cleanCues = (cues: unknown): CueView[] =>
  Array.isArray(cues)
    ? cues.filter(
        (c): c is CueView => !!c && typeof c === "object" && Number.isFinite(c.startMs) && Number.isFinite(c.endMs) && typeof c.text === "string",
      )
    : [];

/** The subtitle editor: a modal dialog over the window. `onClose` is called on every way out. */
export function SubtitleEditor({ song, name, onClose }: { song: SongId; name: string; onClose: () => void }) {
  // Whether the song has subtitles is read once, when the dialog opens: that decides the read.
  const [hadSubtitles] = useState(() => songOf(useLibrary.getState().library, song)?.subtitles != null);
  const hasSubtitles = useLibrary((s) => songOf(s.library, song)?.subtitles != null);
  const libraryError = useLibrary((s) => s.error);
  const loaded = useEngine((s) => s.snapshot?.song === song);
  const [lines, setLines] = useState<DraftLine[]>([]);
  const nextKey = useRef(1);
  const [reading, setReading] = useState(hadSubtitles);
  // The song has subtitles but none could be read: a Save would replace lines nobody saw.
  const [unread, setUnread] = useState(false);
  const [pasting, setPasting] = useState(false);
  const [lyrics, setLyrics] = useState("");
  const [cursor, setCursor] = useState(0);
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    dialog.current?.focus();
    if (!hadSubtitles) return;
    let open = true;
    engineBridge()
      .songSubtitles(song)
      // An answer that cannot be read is a failed read: the editor never offers part of the
      // lines, which a save would then write over the whole file.
      .then((answer) => checked("song_subtitles", answer))
      .then(
        (answer) => {
          if (!open) return;
          const cues = cleanCues(answer);
          setLines(cues.map((c, i) => ({ key: i + 1, start: c.startMs, end: c.endMs, text: c.text })));
          nextKey.current = cues.length + 1;
          setCursor(cues.length);
          setReading(false);
          setUnread(cues.length === 0);
        },
        () => {
          if (!open) return;
          setReading(false);
          setUnread(true);
        },
      );
    return () => {
      open = false;
    };
  }, [song, hadSubtitles]);

  // Escape closes without saving, wherever the focus is, text fields included.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);

  const cues = useMemo(() => draftToCues(lines), [lines]);
  const untimed = useMemo(() => lines.filter((l) => l.start === null && trimWhiteSpace(l.text) !== "").length, [lines]);

  const take = (n: number) => {
    const keys = Array.from({ length: n }, () => nextKey.current++);
    return keys;
  };

  const onTime = useCallback((key: number, field: "start" | "end", ms: number | null) => {
    setLines((ls) => ls.map((l) => (l.key === key && l[field] !== ms ? { ...l, [field]: ms } : l)));
  }, []);
  const onText = useCallback((key: number, text: string) => {
    setLines((ls) => ls.map((l) => (l.key === key ? { ...l, text } : l)));
  }, []);
  const linesRef = useRef(lines);
  linesRef.current = lines;
  const onRemove = useCallback((key: number) => {
    const at = linesRef.current.findIndex((l) => l.key === key);
    if (at < 0) return;
    setLines((ls) => ls.filter((l) => l.key !== key));
    // A line before the cursor going keeps the cursor on the same line.
    setCursor((c) => (at < c ? c - 1 : c));
  }, []);
  const onPlay = useCallback(
    (key: number) => {
      const line = linesRef.current.find((l) => l.key === key);
      const s = useEngine.getState().snapshot;
      if (!line || line.start === null || !s || s.song !== song) return;
      const from = Math.max(0, line.start - 1000);
      engineBridge()
        .seek(Math.round((from / 1000) * s.sampleRate))
        .then(
          () => useEngine.getState().dispatch({ type: "Play" }),
          // A failed seek skips the Play and says nothing.
          () => {},
        );
    },
    [song],
  );

  const mark = () => {
    const now = nowOf(song);
    if (now === null || cursor >= lines.length) return;
    const at = cursor;
    setLines((ls) =>
      ls.map((l, i) => {
        if (i === at) return { ...l, start: now, end: null };
        // An earlier end (a gap before this line) stays.
        if (i === at - 1 && (l.end === null || l.end > now)) return { ...l, end: now };
        return l;
      }),
    );
    setCursor(at + 1);
  };
  const endLast = () => {
    const now = nowOf(song);
    if (now === null || cursor === 0) return;
    const at = cursor - 1;
    setLines((ls) => ls.map((l, i) => (i === at ? { ...l, end: now } : l)));
  };
  const fromLine = (n: number) => {
    setCursor(Math.min(Math.max(n - 1, 0), Math.max(lines.length - 1, 0)));
  };
  const addLine = () => {
    const last = lines[lines.length - 1];
    const now = nowOf(song);
    const start = loaded && now !== null ? now : (last?.end ?? last?.start ?? null);
    const [key] = take(1);
    setLines((ls) => [...ls, { key, start, end: null, text: "" }]);
  };
  const addLyrics = () => {
    const words = linesOf(lyrics);
    const keys = take(words.length);
    setLines((ls) => [...ls, ...words.map((text, i) => ({ key: keys[i], start: null, end: null, text }))]);
    setLyrics("");
    setPasting(false);
  };
  const save = async () => {
    setSaving(true);
    const saved = await useLibrary.getState().saveSubtitles(song, cues);
    setSaving(false);
    if (saved) onClose();
    else setFailed(true);
  };

  const onBackdrop = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget) onClose();
  };

  // Over the whole window, whatever panel opened it.
  return createPortal(
    <div onPointerDown={onBackdrop} className="fixed inset-0 z-50 flex items-center justify-center bg-background/70 p-4">
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label={`Subtitles for ${name}`}
        tabIndex={-1}
        className="floating flex max-h-full w-full max-w-3xl flex-col gap-4 overflow-hidden rounded-lg border border-border bg-card p-5 text-card-foreground outline-none"
      >
        <div className="flex items-center gap-3">
          <h2 className="min-w-0 flex-1 truncate text-lg font-semibold">Subtitles — {name}</h2>
          <Button variant="ghost" size="icon" aria-label="Close the subtitle editor" onClick={onClose}>
            <X aria-hidden />
          </Button>
        </div>
        <details className="text-sm">
          <summary className="cursor-pointer text-muted-foreground">How subtitles work</summary>
          <SubtitlesHelp className="mt-2" />
        </details>
        <Timing song={song} name={name} cursor={cursor} lines={lines.length} onMark={mark} onEndLast={endLast} onFrom={fromLine} />
        {pasting && (
          <div className="flex flex-col gap-2">
            <textarea
              aria-label="Lyrics to add, one line each"
              placeholder="One line of the lyrics on each line"
              rows={8}
              value={lyrics}
              autoFocus
              onChange={(e) => setLyrics(e.target.value)}
              className="rounded-md border border-input bg-background px-2 py-1.5 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
            />
            <div className="flex gap-2">
              <Button size="sm" onClick={addLyrics}>
                Add these lines
              </Button>
              <Button variant="ghost" size="sm" onClick={() => setPasting(false)}>
                Cancel
              </Button>
            </div>
          </div>
        )}
        {unread && hasSubtitles && (
          <p role="alert" className="text-sm text-paused">
            The song's subtitles could not be read, so none are shown here. Saving replaces them with the lines below.
          </p>
        )}
        <div className="min-h-0 flex-1 overflow-y-auto">
          {reading ? (
            <p className="text-sm text-muted-foreground">Reading…</p>
          ) : lines.length === 0 ? (
            <p className="text-sm text-muted-foreground">No lines yet. Paste the lyrics to start.</p>
          ) : (
            <>
              <div aria-hidden className="flex gap-2 px-2 pb-1 text-xs text-muted-foreground">
                <span className="w-8 shrink-0" />
                <span className="w-24">Start</span>
                <span className="w-24">End</span>
                <span className="flex-1">Text — Enter for a second line</span>
              </div>
              <ol aria-label="Lines" className="flex flex-col gap-1">
                {lines.map((line, at) => (
                  <LineRow
                    key={line.key}
                    line={line}
                    at={at}
                    current={loaded && at === cursor}
                    canPlay={loaded && line.start !== null}
                    onTime={onTime}
                    onText={onText}
                    onPlay={onPlay}
                    onRemove={onRemove}
                  />
                ))}
              </ol>
            </>
          )}
        </div>
        <div className="flex flex-wrap items-center gap-2 border-t border-border pt-3 text-sm">
          <Button variant="outline" size="sm" disabled={pasting} onClick={() => setPasting(true)}>
            Paste lyrics…
          </Button>
          <Button variant="outline" size="sm" onClick={addLine}>
            Add a line
          </Button>
          <span data-testid="subtitle-count" className="min-w-0 flex-1 text-xs text-muted-foreground">
            {plural(cues.length, "line")} to save
            {untimed > 0 ? ` · ${untimed} not timed yet, left out` : ""}
          </span>
          {failed && libraryError !== null && (
            <p role="alert" className="basis-full text-xs text-danger">
              {libraryError}
            </p>
          )}
          <Button variant="ghost" size="sm" onClick={onClose}>
            Cancel
          </Button>
          <Button size="sm" disabled={cues.length === 0 || saving} onClick={() => void save()}>
            Save
          </Button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
