// The output choices of an audio interface, as the outputs page offers them. Every output number
// here is one-based, as every interface is labelled; the core converts to its own numbers.

/** How often the interfaces are listed again while the outputs page is on screen, in milliseconds. */
export const RELIST_EVERY_MS = 2000;

/** A mix is a stereo pair wherever the interface has two outputs to give it. */
export const WIDTH = 2;

export interface OutputChoice {
  channels: number[];
  label: string;
}

/** "Outputs 3–4": a pair by its first output, with an en dash. */
export function pairLabel(first: number): string {
  return `Outputs ${first}–${first + WIDTH - 1}`;
}

/**
 * Exactly the outputs an interface has: none for none; the one output of a mono device, which is
 * still an output; otherwise every pair of neighbouring outputs, 1–2, 2–3 and so on.
 */
export function outputChoices(available: number): OutputChoice[] {
  if (!(available > 0)) return [];
  if (available === 1) return [{ channels: [1], label: "Output 1 (mono)" }];
  const choices: OutputChoice[] = [];
  for (let first = 1; first <= available - 1; first++) {
    choices.push({ channels: [first, first + 1], label: pairLabel(first) });
  }
  return choices;
}
