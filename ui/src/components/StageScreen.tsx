// The song details' "Stage screen" section: the video behind the band, how it fades, and the
// subtitles over it, each one file row of the same shape as the audio rows.
import { useState, type ReactNode } from "react";
import { CircleHelp } from "lucide-react";
import { Button } from "./ui/button";
import { FileActions, StatusMark, type FileStatus } from "./FileActions";
import { VideoFadeControl } from "./VideoFadeControl";
import { SubtitleEditor, SubtitlesHelp } from "./SubtitleEditor";
import { useLibrary } from "../store/library";
import { videoUrl } from "../lib/ipc";
import { describeVideo } from "../lib/media";
import { NO_FADE } from "../lib/stage-video";
import { cn, formatDate, plural } from "../lib/utils";
import type { SongView } from "../types/contracts";

/** The section's summary: what the song shows on the stage screen, and in which colour. */
export function stageSummary(view: Pick<SongView, "video" | "subtitles">): { text: string; tone: string } {
  const parts = [view.video ? "video" : null, view.subtitles ? "subtitles" : null].filter((p): p is string => p !== null);
  if (parts.length === 0) return { text: "nothing yet", tone: "text-muted-foreground" };
  return { text: parts.join(" + "), tone: view.video && view.video.advice.length > 0 ? "text-paused" : "text-playing" };
}

function Row({ label, hint, status, children, actions }: { label: string; hint: string; status: FileStatus; children: ReactNode; actions: ReactNode }) {
  return (
    <div role="group" aria-label={label} className="flex flex-wrap items-center gap-3">
      <StatusMark status={status} />
      <div className="flex w-28 shrink-0 flex-col">
        <span className="text-sm font-medium">{label}</span>
        <span className="text-xs text-muted-foreground">{hint}</span>
      </div>
      <div className="flex min-w-0 flex-1 flex-col text-xs">{children}</div>
      <div className="flex shrink-0 items-center gap-1">{actions}</div>
    </div>
  );
}

export function StageScreen({ view }: { view: SongView }) {
  const [previewing, setPreviewing] = useState(false);
  const [help, setHelp] = useState(false);
  const [editing, setEditing] = useState(false);
  const { importVideo, clearVideo, importSubtitles, clearSubtitles } = useLibrary.getState();
  const { video, subtitles, name } = view;
  const url = video ? videoUrl(video.asset) : null;
  const summary = stageSummary(view);

  return (
    <section aria-label="Stage screen" className="flex min-w-0 flex-col gap-3">
      <div className="flex items-baseline gap-3 border-b border-border pb-1.5">
        <h3 className="label flex-1 text-muted-foreground">Stage screen</h3>
        <span className={cn("text-xs", summary.tone)}>{summary.text}</span>
      </div>

      <Row
        label="Video"
        hint="Behind the band"
        status={video ? (video.advice.length > 0 ? "warn" : "ready") : "empty"}
        actions={
          <>
            {url !== null && (
              <Button variant="ghost" size="sm" aria-pressed={previewing} aria-label={`${previewing ? "Hide" : "Preview"} ${name}`} onClick={() => setPreviewing((p) => !p)}>
                {previewing ? "Hide" : "Preview"}
              </Button>
            )}
            <FileActions
              what="video"
              song={name}
              has={!!video}
              question="Remove this video? The file stays on disk."
              onChoose={() => void importVideo(view.id)}
              onRemove={() => void clearVideo(view.id)}
            />
          </>
        }
      >
        {video ? (
          <>
            <span className="truncate text-sm" title={video.file}>
              {video.file}
            </span>
            <span className="text-muted-foreground">{describeVideo(video)}</span>
          </>
        ) : (
          <span className="text-sm text-muted-foreground">None — the screen stays dark</span>
        )}
      </Row>
      {video && (
        <div className="flex flex-col gap-2 pl-7">
          {video.advice.length > 0 && (
            <ul aria-label={`${name} advice`} className="flex list-disc flex-col gap-0.5 pl-4 text-xs text-paused">
              {video.advice.map((line, i) => (
                <li key={i}>{line}</li>
              ))}
            </ul>
          )}
          {previewing && url !== null && (
            <video src={url} muted loop autoPlay playsInline controls aria-label={`${name} preview`} className="size-40 bg-stage object-contain" />
          )}
          <VideoFadeControl song={view.id} name={name} fade={view.videoFade ?? NO_FADE} loops={view.videoLoops ?? false} />
        </div>
      )}

      <Row
        label="Subtitles"
        hint="Words on screen"
        status={subtitles ? "ready" : "empty"}
        actions={
          <>
            <Button variant="ghost" size="icon" aria-label="How subtitles work" title="How subtitles work" aria-pressed={help} onClick={() => setHelp((h) => !h)}>
              <CircleHelp aria-hidden />
            </Button>
            <Button variant="outline" size="sm" aria-label={`${subtitles ? "Edit" : "Write"} subtitles for ${name}`} onClick={() => setEditing(true)}>
              {subtitles ? "Edit…" : "Write…"}
            </Button>
            <FileActions
              what="subtitles"
              song={name}
              has={!!subtitles}
              question="Remove these subtitles? The file stays on disk."
              onChoose={() => void importSubtitles(view.id)}
              onRemove={() => void clearSubtitles(view.id)}
            />
          </>
        }
      >
        {subtitles ? (
          <>
            <span className="truncate text-sm" title={subtitles.file}>
              {subtitles.file}
            </span>
            <span className="text-muted-foreground">
              {plural(subtitles.cues, "line")} · added {formatDate(subtitles.importedAt)}
            </span>
          </>
        ) : (
          <span className="text-sm text-muted-foreground">None</span>
        )}
      </Row>
      {help && <SubtitlesHelp className="pl-7" />}
      {editing && <SubtitleEditor song={view.id} name={name} onClose={() => setEditing(false)} />}
    </section>
  );
}
