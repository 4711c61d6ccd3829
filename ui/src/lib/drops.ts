// The drop target of the setlist editor. On the desktop the core takes dropped files from the
// window itself and the page only lights the target from the shell's drag events; with the
// detached preview backend the page imports what the document received.
import { useCallback, useEffect, useState, type DragEvent } from "react";
import { engineBridge } from "./ipc";
import { useLibrary } from "../store/library";
import type { SetlistId } from "../types/contracts";

export interface FileDrop {
  /** Files are being dragged over the window now. */
  over: boolean;
  onDragOver(e: DragEvent<HTMLElement>): void;
  onDragLeave(e: DragEvent<HTMLElement>): void;
  onDrop(e: DragEvent<HTMLElement>): void;
}

/** Whether a drag carries files; text and links dragged over the window are none of the target's business. */
export function carriesFiles(data: Pick<DataTransfer, "types"> | null | undefined): boolean {
  return !!data && Array.from(data.types ?? []).includes("Files");
}

export function useFileDrop(setlist: SetlistId | null): FileDrop {
  const [over, setOver] = useState(false);
  const core = engineBridge().dropsHandledByCore;

  useEffect(() => {
    if (!core) return;
    let gone = false;
    let stop: (() => void) | null = null;
    engineBridge()
      .watchDrags((state) => setOver(state === "over"))
      .then(
        (unsubscribe) => {
          if (gone) unsubscribe();
          else stop = unsubscribe;
        },
        // Without the drag events the target simply does not light; the drop still works.
        () => {},
      );
    return () => {
      gone = true;
      stop?.();
    };
  }, [core]);

  const onDragOver = useCallback(
    (e: DragEvent<HTMLElement>) => {
      if (!carriesFiles(e.dataTransfer)) return;
      // Otherwise the web view navigates to the file and the window becomes a media player.
      e.preventDefault();
      if (!core) setOver(true);
    },
    [core],
  );

  const onDragLeave = useCallback(
    (e: DragEvent<HTMLElement>) => {
      if (!carriesFiles(e.dataTransfer) || core) return;
      // Moving from one line to the next leaves the line, not the panel.
      const to = e.relatedTarget;
      if (to instanceof Node && e.currentTarget.contains(to)) return;
      setOver(false);
    },
    [core],
  );

  const onDrop = useCallback(
    (e: DragEvent<HTMLElement>) => {
      if (!carriesFiles(e.dataTransfer)) return;
      e.preventDefault();
      setOver(false);
      // On the desktop the files are already on their way in from the core: reading them here
      // would import the same drop twice.
      if (core || setlist === null) return;
      const names = Array.from(e.dataTransfer.files).map((f) => f.name);
      void useLibrary.getState().addDroppedFiles(setlist, names);
    },
    [core, setlist],
  );

  return { over, onDragOver, onDragLeave, onDrop };
}
