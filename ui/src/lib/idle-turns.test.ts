import { describe, expect, it } from "vitest";
import { GIVE_UP_SECONDS, IDLE_LEAD_SECONDS, IdleTurns, type TurnCopy } from "./idle-turns";

/** A video element as the turns see it: it plays only when told, and moves only when moved. */
class Copy implements TurnCopy {
  paused = true;
  ended = false;
  seeking = false;
  currentTime = 0;
  style = { zIndex: "" };
  plays = 0;
  pauses = 0;
  constructor(
    public src: string,
    public duration: number,
  ) {}
  play() {
    this.paused = false;
    this.plays++;
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
    this.pauses++;
  }
}

function pair(duration = 2, src = "idle-a") {
  return [new Copy(src, duration), new Copy(src, duration)] as const;
}

describe("the idle loop's turns", () => {
  it("does nothing without both copies", () => {
    const turns = new IdleTurns();
    const [first] = pair();
    turns.look(true, first, null, 0);
    expect(first.plays).toBe(0);
    expect(turns.src).toBeNull();
  });

  it("plays neither copy before the loop has ever been up", () => {
    const turns = new IdleTurns();
    const [first, second] = pair();
    turns.look(false, first, second, 5);
    expect([first.plays, second.plays]).toEqual([0, 0]);
    expect([first.style.zIndex, second.style.zIndex]).toEqual(["1", "0"]);
  });

  it.each([
    ["a 2 s video with a lead of 0.1 s when 0.1 s is left", 2, 0.1, 1.899, 1.901],
    ["a 0.15 s video when 0.075 s is left, half its length", 0.15, 0.1, 0.074, 0.076],
  ])("starts the next turn for %s", (_name, duration, lead, notYet, now) => {
    const turns = new IdleTurns(lead);
    const [first, second] = pair(duration);
    turns.look(true, first, second, 0);
    expect(first.paused).toBe(false);
    first.currentTime = notYet;
    turns.look(true, first, second, 1);
    expect(second.plays).toBe(0);
    first.currentTime = now;
    turns.look(true, first, second, 2);
    expect(second.plays).toBe(1);
    expect(turns.started).toBe(2);
  });

  it.each([
    ["moves 0.05 s after the top copy ran out: the next lead is 0.13 s", 0.05, null, 0.13],
    ["moves while 0.02 s of the top copy is left: the next lead is 0.088 s", null, 0.02, 0.088],
  ])("the copy underneath %s", (_name, late, left, lead) => {
    const turns = new IdleTurns(IDLE_LEAD_SECONDS);
    const [first, second] = pair(2);
    turns.look(true, first, second, 0);
    first.currentTime = 1.95;
    turns.look(true, first, second, 10);
    expect(second.paused).toBe(false);
    if (late !== null) {
      first.currentTime = 2;
      first.ended = true;
      turns.look(true, first, second, 10.05);
      second.currentTime = 0.01;
      turns.look(true, first, second, 10.05 + late);
    } else {
      first.currentTime = 2 - left!;
      second.currentTime = 0.01;
      turns.look(true, first, second, 10.04);
    }
    expect(turns.lead).toBeCloseTo(lead, 9);
    // The copy underneath is on top now; the other waits on its first frame underneath.
    expect(turns.top).toBe(1);
    expect([second.style.zIndex, first.style.zIndex]).toEqual(["1", "0"]);
    expect(first.paused).toBe(true);
    expect(first.currentTime).toBe(0);
    expect([turns.started, turns.ranOut]).toEqual([null, null]);
    expect(turns.front("first", "second")).toBe("second");
  });

  it("holds a lead of 0.45 s with a turn 0.2 s late to 0.5 s, not 0.57 s", () => {
    const turns = new IdleTurns(0.45);
    const [first, second] = pair(2);
    turns.look(true, first, second, 0);
    first.currentTime = 1.55;
    turns.look(true, first, second, 10);
    first.currentTime = 2;
    first.ended = true;
    turns.look(true, first, second, 10.5);
    second.currentTime = 0.02;
    turns.look(true, first, second, 10.7);
    expect(turns.lead).toBeCloseTo(0.5, 9);
  });

  it("holds a lead of 0.01 s with a turn 0.05 s early to 0", () => {
    const turns = new IdleTurns(0.1);
    const [first, second] = pair(2);
    turns.look(true, first, second, 0);
    first.currentTime = 1.94;
    turns.look(true, first, second, 10);
    turns.lead = 0.01;
    first.currentTime = 1.95;
    second.currentTime = 0.02;
    turns.look(true, first, second, 10.01);
    expect(turns.lead).toBe(0);
  });

  it("starts the top copy again on its own when the copy underneath does not move within 1.5 s", () => {
    const turns = new IdleTurns();
    const [first, second] = pair(2);
    turns.look(true, first, second, 0);
    first.currentTime = 1.95;
    turns.look(true, first, second, 10);
    second.paused = false; // told to play, never moving
    turns.look(true, first, second, 10 + GIVE_UP_SECONDS - 0.01);
    expect(turns.started).toBe(10);
    turns.look(true, first, second, 10 + GIVE_UP_SECONDS);
    expect(turns.top).toBe(0);
    expect([first.style.zIndex, second.style.zIndex]).toEqual(["1", "0"]);
    expect([second.paused, second.currentTime]).toEqual([true, 0]);
    expect([first.paused, first.currentTime]).toEqual([false, 0]);
    expect(turns.started).toBeNull();
    expect(turns.lead).toBe(IDLE_LEAD_SECONDS);
  });

  it("keeps the loop playing through its fade once taken down, then pauses it", () => {
    const turns = new IdleTurns();
    const [first, second] = pair(20);
    turns.look(true, first, second, 0);
    first.currentTime = 3;
    turns.look(false, first, second, 1);
    turns.look(false, first, second, 1.3);
    expect(first.paused).toBe(false);
    turns.look(false, first, second, 1.4);
    expect(first.paused).toBe(true);
    expect(first.currentTime).toBe(3);
    // Put up again, the copy on top carries on from where it was paused.
    turns.look(true, first, second, 5);
    expect([first.paused, first.currentTime]).toEqual([false, 3]);
  });

  it("forgets a turn under way when the loop is taken down, and pauses both copies", () => {
    const turns = new IdleTurns();
    const [first, second] = pair(2);
    turns.look(true, first, second, 0);
    first.currentTime = 1.95;
    turns.look(true, first, second, 10);
    turns.look(false, first, second, 10.1);
    second.currentTime = 0; // still getting going
    turns.look(false, first, second, 10.5);
    expect([first.paused, second.paused, second.currentTime]).toEqual([true, true, 0]);
    expect([turns.started, turns.ranOut]).toEqual([null, null]);
  });

  it("puts the first copy of a new file on top, from its beginning", () => {
    const turns = new IdleTurns();
    const [first, second] = pair(2);
    turns.look(true, first, second, 0);
    first.currentTime = 1.95;
    turns.look(true, first, second, 10);
    second.currentTime = 0.02;
    turns.look(true, first, second, 10.02);
    expect(turns.top).toBe(1);
    const [a, b] = pair(4, "idle-b");
    turns.look(true, a, b, 11);
    expect(turns.top).toBe(0);
    expect([a.style.zIndex, b.style.zIndex]).toEqual(["1", "0"]);
    expect([a.paused, a.currentTime]).toEqual([false, 0]);
  });

  it("postpones every turn while the length is not known", () => {
    const turns = new IdleTurns();
    const [first, second] = pair(NaN);
    turns.look(true, first, second, 0);
    first.currentTime = 100;
    turns.look(true, first, second, 1);
    expect(second.plays).toBe(0);
  });

  it("ignores a refused play", () => {
    const turns = new IdleTurns();
    const [first, second] = pair(2);
    first.play = () => Promise.reject(new Error("not allowed"));
    expect(() => turns.look(true, first, second, 0)).not.toThrow();
  });
});
