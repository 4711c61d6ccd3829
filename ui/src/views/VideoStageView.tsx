import { useEffect } from "react";
import { StageVideo } from "../components/StageVideo";
import { useEngineConnection } from "../lib/connection";

/**
 * The stage-video window: the picture and nothing else. It follows the engine exactly as the
 * main window does, so what it shows can never disagree with the controls; no pointer, and
 * nothing that takes the keyboard.
 */
export function VideoStageView() {
  useEffect(() => {
    document.title = "TESKA — Stage video";
  }, []);
  // A stage that cannot follow the core's events is tried again rather than left black all night.
  useEngineConnection();
  return (
    <div className="fixed inset-0 cursor-none select-none overflow-hidden bg-stage">
      <StageVideo />
    </div>
  );
}
