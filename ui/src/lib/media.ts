// How a stage video and its fades are put into words, and where a video's preview panel opens.
import type { VideoView } from "../types/contracts";

/** The fade lengths offered, in milliseconds; 0 is a cut. Picked by eye at soundcheck, so a short list. */
export const FADE_CHOICES: readonly number[] = [0, 500, 1000, 2000, 3000, 5000, 10000];

/** A fade length in words: "Cut", or its seconds to at most one decimal ("0.5 s", "1.2 s", "10 s"). */
export function describeFade(ms: number): string {
  if (ms === 0) return "Cut";
  return `${Number((ms / 1000).toFixed(1))} s`;
}

/** The lengths a fade list offers: the choices, plus a length set some other way, shown exactly. */
export function fadeOptions(current: number): number[] {
  const all = FADE_CHOICES.includes(current) ? [...FADE_CHOICES] : [...FADE_CHOICES, current];
  return all.sort((a, b) => a - b);
}

/** A video's size and rate: "1080×1080 · 30 fps", "29.97 fps", or "size unknown" when the header gave neither. */
export function describeVideo(video: Pick<VideoView, "width" | "height" | "fps">): string {
  const parts: string[] = [];
  if (video.width !== null && video.height !== null) parts.push(`${video.width}×${video.height}`);
  if (video.fps !== null && Number.isFinite(video.fps)) parts.push(`${Number(video.fps.toFixed(2))} fps`);
  return parts.length > 0 ? parts.join(" · ") : "size unknown";
}

export const PREVIEW_WIDTH = 320;
export const PREVIEW_HEIGHT = 460;
const GAP = 6;
const MARGIN = 8;

/**
 * Where a video's preview panel opens, fixed to the window rather than inside the list that
 * scrolls and would clip it: under its icon, or above it when it would run off the bottom,
 * never nearer than 8 pixels to the window's top or sides.
 */
export function previewPlace(icon: { top: number; bottom: number; right: number }, windowWidth: number, windowHeight: number) {
  let top = icon.bottom + GAP;
  if (top + PREVIEW_HEIGHT > windowHeight) top = Math.max(MARGIN, icon.top - PREVIEW_HEIGHT - GAP);
  const left = Math.max(MARGIN, Math.min(icon.right - PREVIEW_WIDTH, windowWidth - PREVIEW_WIDTH - MARGIN));
  return { top, left };
}
