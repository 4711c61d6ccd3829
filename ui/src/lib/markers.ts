import type { MarkerKind } from "../types/contracts";

/** Each marker kind's default name, used when a label is left blank. */
export const MARKER_KIND_LABEL: Record<MarkerKind, string> = {
  intro: "Intro",
  verse: "Verse",
  chorus: "Chorus",
  solo: "Solo",
  bridge: "Bridge",
  ending: "Ending",
  other: "Marker",
};
