// What the desktop's system mixer did to TESKA's own streams. TESKA names each stream to the
// mixer "TESKA — <output>"; one muted or turned down there is quieter than every fader on TESKA's
// page says, and nothing on the page would show it, so the page names it.
import type { Mix, OutsideLevel } from "../types/contracts";

/** A level as the system mixer shows it: whole percent of its 100 %. */
export const mixerPercent = (volume: number) => Math.round(volume * 100);

/** The status bar's words for one stream. Muted wins over a level: a muted stream is silent at any. */
export function outsideLevelText({ output, muted, volume }: OutsideLevel): string {
  return muted
    ? `${output} muted in the system mixer`
    : `${output} turned down to ${mixerPercent(volume)} % in the system mixer`;
}

/** The outputs page's words for one stream, with where to set it right. */
export function outsideLevelNotice({ output, muted, volume }: OutsideLevel): string {
  return muted
    ? `The system mixer has muted TESKA — ${output}. Unmute it there: TESKA's own faders are the only level.`
    : `The system mixer has turned TESKA — ${output} down to ${mixerPercent(volume)} %. Set it back to 100 % there.`;
}

// One interface carrying both mixes plays them as one stream, labelled for both.
const CARRIES: Record<string, readonly Mix[]> = { PA: ["pa"], Monitors: ["monitors"], "PA and Monitors": ["pa", "monitors"] };

/** The streams among `levels` that carry `mix`; a label the page does not know carries none. */
export function levelsOn(levels: readonly OutsideLevel[], mix: Mix): OutsideLevel[] {
  return levels.filter((l) => Object.hasOwn(CARRIES, l.output) && CARRIES[l.output].includes(mix));
}
