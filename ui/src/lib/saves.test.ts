import { describe, expect, it } from "vitest";
import { namesTogether, unsavedAlert, unsavedLine } from "./saves";

const full = "the disk is full";
const readOnly = "the library's folder cannot be written";

describe("the words for what could not be saved", () => {
  it.each<[string[], string]>([
    [[], ""],
    [["Saturday"], "Saturday"],
    [["Saturday", "Intro"], "Saturday and Intro"],
    [["Friday at the Roxy", "Saturday", "Big Song", "the show settings"], "Friday at the Roxy, Saturday, Big Song and the show settings"],
  ])("%j together read %j", (names, text) => {
    expect(namesTogether(names)).toBe(text);
  });

  it.each<[string, Array<{ name: string; reason: string }>, string, string]>([
    ["nothing", [], "", ""],
    [
      "one setlist",
      [{ name: "Saturday", reason: full }],
      "Changes to Saturday could not be saved: the disk is full. Nothing is lost: TESKA keeps the changes and saves them as soon as it can.",
      "Not saved yet: Saturday — the disk is full. Kept, and saved as soon as it can be.",
    ],
    [
      "three documents for one reason, one named twice",
      [
        { name: "Friday at the Roxy", reason: full },
        { name: "Saturday", reason: full },
        { name: "Saturday", reason: full },
        { name: "the show settings", reason: full },
      ],
      "Changes to Friday at the Roxy, Saturday and the show settings could not be saved: the disk is full. Nothing is lost: TESKA keeps the changes and saves them as soon as it can.",
      "Not saved yet: Friday at the Roxy, Saturday and the show settings — the disk is full. Kept, and saved as soon as it can be.",
    ],
    [
      "two reasons, each with its documents",
      [
        { name: "Saturday", reason: readOnly },
        { name: "the settings", reason: "the settings folder cannot be written" },
        { name: "Intro", reason: readOnly },
      ],
      "Changes to Saturday and Intro could not be saved: the library's folder cannot be written. Changes to the settings could not be saved: the settings folder cannot be written. Nothing is lost: TESKA keeps the changes and saves them as soon as it can.",
      "Not saved yet: Saturday and Intro — the library's folder cannot be written; the settings — the settings folder cannot be written. Kept, and saved as soon as it can be.",
    ],
  ])("%s", (_case, unsaved, alert, line) => {
    expect(unsavedAlert(unsaved)).toBe(alert);
    expect(unsavedLine(unsaved)).toBe(line);
  });
});
