import { useEffect } from "react";
import { StageVideo } from "../components/StageVideo";

/** The stage-video window: the picture and nothing else, no pointer and nothing that takes the keyboard. */
export function VideoStageView() {
  useEffect(() => {
    document.title = "TESKA — Stage video";
  }, []);
  return (
    <div className="h-full w-full cursor-none select-none overflow-hidden bg-stage">
      <StageVideo />
    </div>
  );
}
