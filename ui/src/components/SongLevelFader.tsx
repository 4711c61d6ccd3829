import { useEffect, useRef, useState, type CSSProperties } from "react";
import { useLibrary } from "../store/library";
import type { SongId } from "../types/contracts";
import { cn } from "../lib/utils";

/**
 * One song's backing trim. The level is stored in the song, so every change is a write to
 * disk: the fader sends one value per gesture, on release or loss of focus.
 */
export function SongLevelFader({ song, level, label, stage = false }: { song: SongId; level: number; label: string; stage?: boolean }) {
  const [dragged, setDragged] = useState<number | null>(null);
  const latest = useRef(level);
  useEffect(() => {
    if (dragged === null) latest.current = level;
  }, [level, dragged]);

  const commit = () => {
    if (dragged === null) return;
    setDragged(null);
    void useLibrary.getState().setSongLevel(song, latest.current);
  };
  const shown = dragged ?? level;
  const value = Math.round(shown * 100);
  const name = `${label} level`;
  return (
    <div role="group" aria-label={name} className="flex items-center gap-2" title="Song level — balances this song against the rest of the set">
      <input
        type="range"
        min={0}
        max={100}
        step={1}
        value={value}
        aria-label={name}
        onChange={(e) => {
          const v = Number(e.target.value) / 100;
          latest.current = v;
          setDragged(v);
        }}
        onPointerUp={commit}
        onKeyUp={commit}
        onBlur={commit}
        className={cn("fader", stage ? "w-32 [--track-h:8px]" : "w-16 [--track-h:6px]")}
        style={{ "--fill": `${value}%` } as CSSProperties}
      />
      <span className={cn("tabular w-8 text-right", stage ? "text-base" : "text-xs")}>{value}</span>
    </div>
  );
}
