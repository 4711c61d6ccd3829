// The idle loop without a seam. A looping video element stands still while it seeks back to its
// start, a stick in the motion every turn; so the idle loop is two copies of one file taking
// turns: the copy on top plays, the one underneath waits on its first frame and is told to play
// a lead's time before the top one runs out, and is put on top the moment it is seen moving.
// The lead is how long a copy takes to get going on this web view, learned at every turn.

/** The first lead: how early the next turn is started, in seconds. */
export const IDLE_LEAD_SECONDS = 0.1;
/** The largest lead. */
export const MOST_IDLE_LEAD_SECONDS = 0.5;
/** How much of what one turn measured goes into the next one's lead. */
export const IDLE_LEARN = 0.6;
/** How long the copy underneath is given to get going before the top one starts again itself. */
export const GIVE_UP_SECONDS = 1.5;
/** How long the loop keeps playing once taken down: its 300 ms fade out and a little over. */
export const KEEP_PLAYING_SECONDS = 0.4;

/** What the turns need of a video element. */
export interface TurnCopy {
  readonly src: string;
  readonly paused: boolean;
  readonly ended: boolean;
  readonly seeking: boolean;
  readonly duration: number;
  currentTime: number;
  readonly style: { zIndex: string };
  play(): Promise<void> | void;
  pause(): void;
}

function playQuietly(copy: TurnCopy) {
  // Muted copies are never refused by autoplay rules; a refusal is ignored all the same.
  try {
    const played = copy.play();
    if (played && typeof played.catch === "function") played.catch(() => {});
  } catch {
    // ignored
  }
}

function backToStart(copy: TurnCopy) {
  copy.pause();
  copy.currentTime = 0;
}

export class IdleTurns {
  /** Which copy is on top: 0 the first, 1 the second. */
  top: 0 | 1 = 0;
  /** How long a copy takes to get going once told to play, in seconds. */
  lead: number;
  /** When the copy underneath was told to play, or null. */
  started: number | null = null;
  /** When the copy on top ran out, or null. */
  ranOut: number | null = null;
  /** Until when the loop plays: infinite while it is up, then the end of its fade. */
  until = 0;
  /** The copies' source when last looked at. */
  src: string | null = null;

  constructor(lead: number = IDLE_LEAD_SECONDS) {
    this.lead = lead;
  }

  /** The one of the two values that stands for the copy on top. */
  front<T>(first: T, second: T): T {
    return this.top === 0 ? first : second;
  }

  /** One look at the two copies, on every drawn frame; `up` is whether the idle layer is the one up. */
  look(up: boolean, first: TurnCopy | null | undefined, second: TurnCopy | null | undefined, now: number): void {
    if (!first || !second) return;

    if (first.src !== this.src) {
      // A new file: its first copy on top, from the beginning.
      this.src = first.src;
      this.top = 0;
      this.started = null;
      this.ranOut = null;
      first.style.zIndex = "1";
      second.style.zIndex = "0";
    }
    const top = this.top === 0 ? first : second;
    const under = this.top === 0 ? second : first;

    if (up) this.until = Infinity;
    else if (this.until === Infinity) this.until = now + KEEP_PLAYING_SECONDS;

    if (now >= this.until) {
      // Down and faded: a hidden video still costs a decoder.
      if (!top.paused) top.pause();
      if (this.started !== null) {
        backToStart(under);
        this.started = null;
        this.ranOut = null;
      }
      return;
    }

    if (top.paused && !top.ended && this.started === null) playQuietly(top);

    const duration = top.duration;
    if (!(Number.isFinite(duration) && duration > 0)) return;

    const left = duration - top.currentTime;
    if (this.ranOut === null && (top.ended || left <= 0.001)) this.ranOut = now;

    if (this.started === null) {
      if (left <= Math.min(this.lead, duration / 2)) {
        this.started = now;
        playQuietly(under);
      }
      return;
    }

    const moving = !under.paused && !under.seeking && under.currentTime > 0;
    if (!moving && now - this.started < GIVE_UP_SECONDS) return;

    if (moving) {
      // Late: the top copy ran out first and stood still that long. Early: that much was cut off.
      const off = this.ranOut !== null ? now - this.ranOut : -Math.max(left, 0);
      this.lead = Math.min(MOST_IDLE_LEAD_SECONDS, Math.max(0, this.lead + IDLE_LEARN * off));
      under.style.zIndex = "1";
      top.style.zIndex = "0";
      this.top = this.top === 0 ? 1 : 0;
      backToStart(top);
    } else {
      // The copy underneath never got going: the top one starts again on its own, with a seam.
      backToStart(under);
      top.currentTime = 0;
      playQuietly(top);
    }
    this.started = null;
    this.ranOut = null;
  }
}
