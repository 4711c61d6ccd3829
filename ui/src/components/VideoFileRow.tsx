// The one row that shows a stage video wherever one is attached, so a video reads the same
// wherever it is: its mark, its file, its size and rate, its advice and the file verbs.
import { useState } from "react";
import { CircleCheck, TriangleAlert } from "lucide-react";
import { Button } from "./ui/button";
import { videoUrl } from "../lib/ipc";
import { describeVideo } from "../lib/media";
import { cn, formatDate } from "../lib/utils";
import type { VideoView } from "../types/contracts";

export interface VideoFileRowProps {
  label: string;
  /** Who the buttons are for, when the label is not it. */
  name?: string;
  video: VideoView | null;
  onImport: () => void;
  onClear: () => void;
  /** A song title rather than a one-word label: given its own line above the file. */
  wide?: boolean;
  /** What is shown when there is no video. */
  empty?: string;
  /** Whether it offers a preview of its own (not when it sits under one already). */
  previewable?: boolean;
}

function Summary({ video, empty }: { video: VideoView | null; empty: string }) {
  if (!video) return <span className="truncate text-muted-foreground">{empty}</span>;
  const ready = video.advice.length === 0;
  const Mark = ready ? CircleCheck : TriangleAlert;
  return (
    <span className="flex min-w-0 items-center gap-1.5">
      <Mark
        role="img"
        aria-label={ready ? "Ready for the stage" : "May not look right on stage"}
        className={cn("size-3.5 shrink-0", ready ? "text-playing" : "text-paused")}
      />
      <span className="truncate" title={`${video.file} · imported ${formatDate(video.importedAt)}`}>
        {video.file}
      </span>
      <span className="shrink-0 text-muted-foreground"> · {describeVideo(video)}</span>
    </span>
  );
}

export function VideoFileRow({ label, name = label, video, onImport, onClear, wide = false, empty = "no video", previewable = true }: VideoFileRowProps) {
  const [previewing, setPreviewing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const url = video ? videoUrl(video.asset) : null;

  const buttons = confirming ? (
    <div role="group" aria-label={`Remove video from ${name}?`} className="flex items-center gap-2">
      <span>Remove this video?</span>
      <Button
        variant="ghost"
        size="sm"
        className="text-danger"
        onClick={() => {
          setConfirming(false);
          onClear();
        }}
      >
        Remove
      </Button>
      <Button variant="ghost" size="sm" autoFocus onClick={() => setConfirming(false)}>
        Cancel
      </Button>
    </div>
  ) : (
    <div className="flex shrink-0 items-center gap-1">
      {previewable && url !== null && (
        <Button variant="ghost" size="sm" aria-pressed={previewing} aria-label={`${previewing ? "Hide" : "Preview"} ${name}`} onClick={() => setPreviewing((p) => !p)}>
          {previewing ? "Hide" : "Preview"}
        </Button>
      )}
      <Button variant="outline" size="sm" aria-label={`${video ? "Replace" : "Choose"} video for ${name}`} onClick={onImport}>
        {video ? "Replace…" : "Choose…"}
      </Button>
      {video && (
        <Button variant="ghost" size="sm" aria-label={`Remove video from ${name}`} onClick={() => setConfirming(true)}>
          Remove
        </Button>
      )}
    </div>
  );

  return (
    <div className="flex flex-col gap-1.5 text-xs">
      {wide ? (
        <>
          <div className="flex items-center gap-2">
            <span className="min-w-0 flex-1 truncate font-semibold" title={label}>
              {label}
            </span>
            {buttons}
          </div>
          <div className="pl-3">
            <Summary video={video} empty={empty} />
          </div>
        </>
      ) : (
        <div className="flex items-center gap-2">
          <span className="w-16 shrink-0 truncate text-muted-foreground">{label}</span>
          <span className="min-w-0 flex-1">
            <Summary video={video} empty={empty} />
          </span>
          {buttons}
        </div>
      )}
      {video && video.advice.length > 0 && (
        <ul aria-label={`${name} advice`} className="flex list-disc flex-col gap-0.5 pl-7 text-paused">
          {video.advice.map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      )}
      {previewing && url !== null && (
        <video
          src={url}
          muted
          loop
          autoPlay
          playsInline
          controls
          aria-label={`${name} preview`}
          className="aspect-square w-40 bg-stage object-contain"
        />
      )}
    </div>
  );
}
