// The stage picture: the playing song's video, or the idle loop, on the stage's black ground.
// The picture itself is drawn by the stage-video player; until it is in place the ground stays black.
export function StageVideo() {
  return <div data-testid="stage-video" className="h-full w-full bg-stage" />;
}
