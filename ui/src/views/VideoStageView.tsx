import { useEffect } from "react";
import { StageVideo } from "../components/StageVideo";
import { useEngine } from "../store/engine";
import { RECONNECT_MS } from "../App";

/**
 * The stage-video window: the picture and nothing else. It follows the engine exactly as the
 * main window does, so what it shows can never disagree with the controls; no pointer, and
 * nothing that takes the keyboard.
 */
export function VideoStageView() {
  useEffect(() => {
    document.title = "TESKA — Stage video";
    let gone = false;
    let stop: (() => void) | null = null;
    let retry: ReturnType<typeof setTimeout> | undefined;
    // A stage that cannot follow the core's events is tried again rather than left black all night.
    const attempt = () => {
      useEngine
        .getState()
        .connect()
        .then(
          (unsubscribe) => {
            if (gone) unsubscribe();
            else stop = unsubscribe;
          },
          () => {
            if (!gone) retry = setTimeout(attempt, RECONNECT_MS);
          },
        );
    };
    attempt();
    return () => {
      gone = true;
      clearTimeout(retry);
      stop?.();
    };
  }, []);
  return (
    <div className="fixed inset-0 cursor-none select-none overflow-hidden bg-stage">
      <StageVideo />
    </div>
  );
}
