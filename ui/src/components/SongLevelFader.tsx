import { useEffect, useRef, useState } from "react";
import { Fader } from "./ui/fader";
import { useLibrary } from "../store/library";
import type { SongId } from "../types/contracts";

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
  const name = `${label} level`;
  return (
    <div role="group" aria-label={name} className="flex items-center gap-2" title="Song level — balances this song against the rest of the set">
      <Fader
        level={dragged ?? level}
        stage={stage}
        aria-label={name}
        onLevel={(v) => {
          latest.current = v;
          setDragged(v);
        }}
        onPointerUp={commit}
        onKeyUp={commit}
        onBlur={commit}
        className={stage ? "w-32" : "w-16"}
      />
    </div>
  );
}
