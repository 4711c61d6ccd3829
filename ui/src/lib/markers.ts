// The parts of a song as the section strip draws them: the marker kinds with their names and
// colours, and the strip's arithmetic. Frames are the truth; a part never starts anywhere but on
// the first frame of a marker somebody set, or at the top of the song.
import type { Frames, MarkerKind, MarkerView } from "../types/contracts";
import { trimWhiteSpace } from "./utils";

/** The kinds, in the order a song usually runs. */
export const MARKER_KINDS: readonly MarkerKind[] = ["intro", "verse", "chorus", "solo", "bridge", "ending", "other"];

/** Each marker kind's default name, used when a label is left blank (the core gives the same). */
export const MARKER_KIND_LABEL: Record<MarkerKind, string> = {
  intro: "Intro",
  verse: "Verse",
  chorus: "Chorus",
  solo: "Solo",
  bridge: "Bridge",
  ending: "Ending",
  other: "Marker",
};

/** One colour per kind, the same in every appearance, so every chorus of a song reads alike across a room. */
export const MARKER_DOT: Record<MarkerKind, string> = {
  intro: "oklch(68.5% 0.169 237.323)",
  verse: "oklch(62.3% 0.214 259.815)",
  chorus: "oklch(70.5% 0.213 47.604)",
  solo: "oklch(62.7% 0.265 303.9)",
  bridge: "oklch(72.3% 0.219 149.579)",
  ending: "oklch(55.2% 0.016 285.938)",
  other: "oklch(70.5% 0.015 286.067)",
};

export interface PartFill {
  borderColor: string;
  backgroundColor: string;
}

const mix = (colour: string, percent: number) => `color-mix(in oklch, ${colour} ${percent}%, transparent)`;

// How strongly each kind fills its part: the chorus a little more, "other" a little less.
const FILL_PERCENT: Record<MarkerKind, [other: number, playing: number]> = {
  intro: [15, 45],
  verse: [15, 45],
  chorus: [20, 50],
  solo: [15, 45],
  bridge: [15, 45],
  ending: [15, 45],
  other: [10, 35],
};

/** The fill of a part that is not playing: its colour at 60 % for the border and a light background. */
export const MARKER_FILL = Object.fromEntries(
  MARKER_KINDS.map((k) => [k, { borderColor: mix(MARKER_DOT[k], 60), backgroundColor: mix(MARKER_DOT[k], FILL_PERCENT[k][0]) }]),
) as Record<MarkerKind, PartFill>;

/** The fill of the playing part: a solid border and a stronger background. */
export const MARKER_FILL_NOW = Object.fromEntries(
  MARKER_KINDS.map((k) => [k, { borderColor: MARKER_DOT[k], backgroundColor: mix(MARKER_DOT[k], FILL_PERCENT[k][1]) }]),
) as Record<MarkerKind, PartFill>;

/**
 * No part is drawn narrower than this share of the strip, in percent: about a fingertip on a
 * tablet. A four-bar intro of a four-minute song would otherwise be about one percent.
 */
export const MIN_SHARE = 3;

/** One part of a song: from its marker (none for the stretch before the first) to the next part. */
export interface Section {
  marker: MarkerView | null;
  start: Frames;
  end: Frames;
}

/** Where a part sits on the strip, in percent of its width. */
export interface Placement {
  left: number;
  width: number;
}

/**
 * The parts of a song. Markers at or past a known length are dropped: one left behind when a
 * shorter file replaced the audio is not a part anyone can reach. A song without markers is one
 * part, the whole of it; the stretch before the first marker is always somewhere to start from.
 */
export function sectionsOf(markers: readonly MarkerView[], duration: Frames): Section[] {
  const kept = duration > 0 ? markers.filter((m) => m.position < duration) : [...markers];
  const sections: Section[] = kept.map((marker, i) => ({
    marker,
    start: marker.position,
    end: i + 1 < kept.length ? kept[i + 1].position : duration,
  }));
  if (sections.length === 0 || sections[0].start > 0) {
    sections.unshift({ marker: null, start: 0, end: sections.length > 0 ? sections[0].start : duration });
  }
  return sections;
}

/** The index of the last part that starts at or before the position; -1 when none does. */
export function currentSectionIndex(sections: readonly Section[], position: Frames): number {
  let found = -1;
  for (let i = 0; i < sections.length; i++) {
    if (sections[i].start > position) break;
    found = i;
  }
  return found;
}

/** The parts laid across the strip: in proportion to their length, the short ones widened to a floor. */
export function placeSections(sections: readonly Section[], duration: Frames): Placement[] {
  const n = sections.length;
  if (n === 0) return [];
  // With no length yet, equal shares still tell the order of the parts.
  const natural = sections.map((s) => (duration > 0 ? (Math.max(0, s.end - s.start) / duration) * 100 : 100 / n));
  const floor = Math.min(MIN_SHARE, 100 / n);
  const short = natural.map((share) => share < floor);
  const given = floor * short.filter(Boolean).length;
  const rest = natural.reduce((sum, share, i) => (short[i] ? sum : sum + share), 0);
  // The longer parts give up what the short ones are given.
  const scale = rest > 0 ? (100 - given) / rest : 0;
  let left = 0;
  return natural.map((share, i) => {
    const width = short[i] ? floor : share * scale;
    const placement = { left, width };
    left += width;
    return placement;
  });
}

/**
 * Where the play head is drawn, in percent: through the same layout as the parts, so it is
 * always inside the part that is playing, even a widened one.
 */
export function headAt(sections: readonly Section[], placements: readonly Placement[], position: Frames): number {
  const i = currentSectionIndex(sections, position);
  const placement = placements[i];
  if (i < 0 || !placement) return 0;
  const { start, end } = sections[i];
  const length = end - start;
  const through = length > 0 ? Math.min(1, Math.max(0, (position - start) / length)) : 0;
  return placement.left + through * placement.width;
}

const TIME = /^(?:(\d+):)?(\d+(?:\.\d+)?)$/;

/**
 * A typed time as frames: whole minutes and a colon (optional), then seconds with an optional
 * fraction ("1:23.4", or "83.4"). Null for anything else, for seconds of 60 or more after
 * minutes, and when the rate is not known. To the nearest frame, halves upward.
 */
export function parseTime(text: string, sampleRate: number): Frames | null {
  if (!(sampleRate > 0)) return null;
  const match = TIME.exec(trimWhiteSpace(text));
  if (!match) return null;
  const minutes = match[1] === undefined ? 0 : Number(match[1]);
  const seconds = Number(match[2]);
  if (match[1] !== undefined && seconds >= 60) return null;
  return Math.floor((minutes * 60 + seconds) * sampleRate + 0.5);
}

/** Frames as minutes and seconds to a tenth ("1:23.4"), the form the marker editor reads back. */
export function formatTenths(frames: Frames, sampleRate: number): string {
  if (!(sampleRate > 0) || !Number.isFinite(frames) || frames < 0) return "0:00.0";
  const tenths = Math.floor((frames / sampleRate) * 10 + 0.5);
  const minutes = Math.floor(tenths / 600);
  const seconds = ((tenths % 600) / 10).toFixed(1).padStart(4, "0");
  return `${minutes}:${seconds}`;
}
