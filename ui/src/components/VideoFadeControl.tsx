// The three small choices of a song's video: fade in, fade out, and what it does when it is
// shorter than the song. Short lists rather than numbers to type: the difference between 1.8 and
// 2 seconds is not one anybody in the room will see.
import { useLibrary } from "../store/library";
import { describeFade, fadeOptions } from "../lib/media";
import { cn } from "../lib/utils";
import type { SongId, VideoFadeView } from "../types/contracts";

const LIST = "h-7 w-auto rounded-md border border-input bg-background px-1.5 text-xs";

function FadeList({ label, name, value, onChoose }: { label: string; name: string; value: number; onChoose: (ms: number) => void }) {
  return (
    <label className="flex items-center gap-1.5">
      <span className="text-muted-foreground">{label}</span>
      <select aria-label={`${label} for ${name}`} value={value} onChange={(e) => onChoose(Number(e.target.value))} className={LIST}>
        {fadeOptions(value).map((ms) => (
          <option key={ms} value={ms}>
            {describeFade(ms)}
          </option>
        ))}
      </select>
    </label>
  );
}

export function VideoFadeControl({ song, name, fade, loops, className }: { song: SongId; name: string; fade: VideoFadeView; loops: boolean; className?: string }) {
  const { setVideoFade, setVideoLoops } = useLibrary.getState();
  return (
    <div className={cn("flex flex-wrap items-center gap-x-4 gap-y-2 text-xs", className)}>
      <FadeList label="Fade in" name={name} value={fade.inMs} onChoose={(inMs) => void setVideoFade(song, { ...fade, inMs })} />
      <FadeList label="Fade out" name={name} value={fade.outMs} onChoose={(outMs) => void setVideoFade(song, { ...fade, outMs })} />
      <label className="flex items-center gap-1.5" title="What the video does when the song is longer than it">
        <span className="text-muted-foreground">If shorter than the song</span>
        <select
          aria-label={`At the end of the video for ${name}`}
          value={loops ? "loop" : "hold"}
          onChange={(e) => void setVideoLoops(song, e.target.value === "loop")}
          className={LIST}
        >
          <option value="hold">Hold last frame</option>
          <option value="loop">Loop</option>
        </select>
      </label>
    </div>
  );
}
