// @vitest-environment happy-dom
// The Backstage building pages on the preview backend's sample show: the setlist picker, the
// setlist editor and a song's details, driven the way a musician drives them.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SetlistEditor } from "./SetlistEditor";
import { SetlistPicker } from "./SetlistPicker";
import { SongDetails } from "./SongDetails";
import { useEngine } from "../store/engine";
import { useLibrary } from "../store/library";
import { useSongDrafts } from "../store/drafts";
import { setEngineBridge } from "../lib/ipc";
import { lineView, songView } from "../lib/sample";
import { emptyLibrary, scriptedBridge, settle } from "../test/bridge";
import { doublePress, drawingPerTest, keyOn, leave, named, press, typeInto } from "../test/dom";
import { recordingPreview, type RecordingBridge } from "../test/preview";
import { memoryStorage, useStorage } from "../test/storage";
import type { DragState } from "../lib/ipc";

let core: RecordingBridge;
let disconnect: (() => void) | null = null;

beforeEach(() => {
  useStorage(memoryStorage());
  core = recordingPreview();
  setEngineBridge(core.bridge);
  useEngine.setState(useEngine.getInitialState(), true);
  useLibrary.setState(useLibrary.getInitialState(), true);
  useSongDrafts.setState({ drafts: {} });
});

afterEach(() => {
  disconnect?.();
  disconnect = null;
});

const dom = drawingPerTest();

async function draw(node: React.ReactNode) {
  await act(async () => {
    disconnect = await useEngine.getState().connect();
    dom.root.render(node);
    await settle();
  });
  core.calls.length = 0;
}

const get = (name: string | RegExp, selector?: string) => named(dom.host, name, selector);
const text = () => dom.host.textContent ?? "";
const titles = () => [...dom.host.querySelectorAll("[data-entry]")].map((row) => row.querySelector("[data-testid=line-title]")?.textContent);
const lineTitles = async () => (await core.bridge.librarySnapshot())!.setlists[0].entries.map((e) => e.title);

function dropEvent(type: string, names: string[], types = ["Files"]) {
  const event = new Event(type, { bubbles: true, cancelable: true });
  Object.defineProperty(event, "dataTransfer", { value: { types, files: names.map((name) => ({ name })) } });
  return event;
}

describe("the setlist editor", () => {
  it("draws each line with its number, title, artist and length; a missing line is marked and offers no fader", async () => {
    await draw(<SetlistEditor />);
    const rows = [...dom.host.querySelectorAll("[data-entry]")];
    expect(rows.map((r) => r.textContent?.replace(/\s+/g, " "))).toEqual([
      expect.stringMatching(/^⠿▲▼1Midnight DriveloadedThe Late Shift.*3:53⋯⧉✕$/),
      expect.stringMatching(/^⠿▲▼2Open RoadThe Late Shift.*3:18⋯⧉✕$/),
      expect.stringMatching(/^⠿▲▼3Missing song—⋯⧉✕$/),
    ]);
    expect(get("Song is missing")?.getAttribute("title")).toBe("This song's audio file could not be found");
    expect(get("Missing song level")).toBeNull();
    expect(get("Open Road level")).not.toBeNull();
    expect(text()).toContain("Main Set3 songs");
    expect(rows[0].querySelector("[aria-current=true]")?.textContent).toMatch(/^Midnight Drive/);
  });

  it("moves a line one place with the arrows, never past the ends", async () => {
    await draw(<SetlistEditor />);
    expect((get("Move Midnight Drive up") as HTMLButtonElement).disabled).toBe(true);
    expect((get("Move Missing song down") as HTMLButtonElement).disabled).toBe(true);
    await press(get("Move Midnight Drive down"));
    expect(core.argsOf("setlistMoveEntry")).toEqual([["setlist-1", "entry-1", 1]]);
    expect(await lineTitles()).toEqual(["Open Road", "Midnight Drive", "Missing song"]);
    expect(titles()).toEqual(["Open Road", "Midnight Drive", "Missing song"]);
  });

  it("colours a line from its palette, grey named gray, and clears it with No color", async () => {
    await draw(<SetlistEditor />);
    await press(get("Color for Open Road"));
    const palette = dom.host.querySelector("[role=group][aria-label=Colors]")!;
    expect([...palette.querySelectorAll("button")].map((b) => b.getAttribute("aria-label"))).toEqual([
      "No color",
      "red",
      "orange",
      "yellow",
      "green",
      "blue",
      "purple",
      "gray",
    ]);
    await press(named(palette, "gray"));
    await press(get("Color for Midnight Drive"));
    await press(get("No color"));
    expect(core.argsOf("setlistSetEntryColor")).toEqual([
      ["setlist-1", "entry-2", "grey"],
      ["setlist-1", "entry-1", null],
    ]);
    expect(dom.host.querySelector("[aria-label=Colors]")).toBeNull();
  });

  it("sends a line's note when the box is left, the unchanged note too", async () => {
    await draw(<SetlistEditor />);
    await leave(get("Notes for Midnight Drive"));
    await typeInto(get("Notes for Open Road"), "watch the bridge");
    await leave(get("Notes for Open Road"));
    expect(core.argsOf("setlistSetEntryNotes")).toEqual([
      ["setlist-1", "entry-1", "capo 2"],
      ["setlist-1", "entry-2", "watch the bridge"],
    ]);
  });

  it("asks in place before removing a line; Cancel has the focus and Escape cancels", async () => {
    await draw(<SetlistEditor />);
    await press(get("Remove from setlist"));
    const question = get("Remove Midnight Drive?")!;
    expect(question.textContent).toContain("Remove “Midnight Drive” from this set? The song stays in the library.");
    expect(document.activeElement?.textContent).toBe("Cancel");
    await keyOn(question, "Escape");
    expect(get("Remove Midnight Drive?")).toBeNull();
    await press(get("Remove from setlist"));
    await press(named(get("Remove Midnight Drive?")!, "Remove"));
    expect(core.argsOf("setlistRemoveEntry")).toEqual([["setlist-1", "entry-1"]]);
    expect(await lineTitles()).toEqual(["Open Road", "Missing song"]);
  });

  it("loads a line on a click, and plays it on a double-click only once the transport has it", async () => {
    await draw(<SetlistEditor />);
    const line = dom.host.querySelectorAll("[data-entry]")[1].querySelector("button[title^=Click]");
    await doublePress(line);
    const sent = core.argsOf("dispatch").map(([c]) => (c as { type: string }).type);
    expect(sent).toEqual(["SelectSongAt", "SelectSongAt", "Play"]);
    await doublePress(dom.host.querySelectorAll("[data-entry]")[2].querySelector("button[aria-current], button:not([title])")!);
    expect(core.argsOf("dispatch").map(([c]) => (c as { type: string }).type).filter((t) => t === "Play")).toHaveLength(1);
  });

  it("opens a song's details under every line that plays it, and not under a missing line", async () => {
    await core.bridge.setlistDuplicateEntry("setlist-1", "entry-1");
    await draw(<SetlistEditor />);
    await press(get("Details for Midnight Drive"));
    expect(dom.host.querySelectorAll("[aria-label='Song name']")).toHaveLength(2);
    expect(get("Details for Midnight Drive")?.getAttribute("aria-expanded")).toBe("true");
    await press(get("Details for Missing song"));
    expect(dom.host.querySelectorAll("[aria-label='Song name']")).toHaveLength(0);
  });

  it("imports the files dropped on it with the preview backend, and names what it skipped", async () => {
    await draw(<SetlistEditor />);
    const region = get("Setlist", "section")!;
    await act(async () => region.dispatchEvent(dropEvent("dragover", [])));
    expect(text()).toContain("Add to Main SetOne song per file, at the end of the set");
    await act(async () => region.dispatchEvent(dropEvent("drop", ["01 Intro.flac", "cover.jpg", "Live Set"])));
    // The import ends with its re-read of the library, which follows the one its change asked for.
    await act(async () => {
      for (let i = 0; i < 20 && (i === 0 || useLibrary.getState().busy); i++) await settle();
    });
    expect(core.argsOf("importDroppedFiles")).toEqual([["setlist-1", ["01 Intro.flac", "cover.jpg", "Live Set"]]]);
    const report = dom.host.querySelector("[role=status]")!;
    expect(report.textContent).toBe("Added 1 song · skipped cover.jpg, Live Set — not audio this build can play" + "Dismiss");
    expect(report.className).toContain("text-paused");
    expect(text()).not.toContain("Add to Main Set");
    expect(titles().at(-1)).toBe("Intro");
  });

  it("ignores a drag of text: no overlay, no import", async () => {
    await draw(<SetlistEditor />);
    const region = get("Setlist", "section")!;
    const over = dropEvent("dragover", [], ["text/plain"]);
    await act(async () => region.dispatchEvent(over));
    expect(over.defaultPrevented).toBe(false);
    expect(text()).not.toContain("Add to Main Set");
    await act(async () => region.dispatchEvent(dropEvent("drop", ["a.wav"], ["text/plain"])));
    expect(core.argsOf("importDroppedFiles")).toEqual([]);
  });

  it("on the desktop lights from the shell's drag events and leaves the drop to the core", async () => {
    let drags: ((state: DragState) => void) | null = null;
    const desktop = scriptedBridge({
      librarySnapshot: async () => ({ ...emptyLibrary(), setlists: [{ id: "sl-1", name: "Friday Set", notes: "", entries: [], durationSeconds: null, isFavorites: false }] }),
      watchDrags: async (handler: unknown) => {
        drags = handler as (state: DragState) => void;
        return () => (drags = null);
      },
    });
    setEngineBridge(desktop);
    await draw(<SetlistEditor />);
    expect(text()).toContain("Drop audio files here");
    await act(async () => drags!("over"));
    expect(text()).toContain("Add to Friday Set");
    const drop = dropEvent("drop", ["a.wav"]);
    await act(async () => drags!("dropped"));
    await act(async () => get("Setlist", "section")!.dispatchEvent(drop));
    expect(drop.defaultPrevented).toBe(true);
    expect(text()).not.toContain("Add to Friday Set");
    expect(desktop.count("importDroppedFiles")).toBe(0);
    await act(async () => dom.root.render(null));
    expect(drags).toBeNull();
  });

  it("says so when no setlist is selected, and declines a drop without letting the window navigate to it", async () => {
    await core.bridge.setlistDelete("setlist-1");
    await core.bridge.setlistDelete("setlist-2");
    await draw(<SetlistEditor />);
    expect(text()).toBe("No setlist is selected. Make one to start dropping songs into it.");
    const drop = dropEvent("drop", ["a.wav"]);
    await act(async () => get("Setlist", "section")!.dispatchEvent(drop));
    expect(drop.defaultPrevented).toBe(true);
    expect(core.argsOf("importDroppedFiles")).toEqual([]);
    expect(text()).toBe("No setlist is selected. Make one to start dropping songs into it.");
  });

  it("tells on a song's line and in the import report what its files bring, before any Play", async () => {
    const mismatch = "The click of Ballad is 48000 Hz and its backing 44100 Hz: TESKA cannot play the song until they agree; choose a click file at 44100 Hz";
    const damage = "The backing of Ballad (ballad.mp3) is damaged from 0:19 to 0:20; TESKA plays silence there";
    const ballad = songView({ id: "s-1", name: "Ballad", artist: "", folder: "ballad", audio: {}, missingRoles: [], durationSeconds: 40 });
    const fine = songView({ id: "s-2", name: "Fine", artist: "", folder: "fine", audio: {}, missingRoles: [], durationSeconds: 40 });
    ballad.problems = [mismatch, damage];
    const told = scriptedBridge({
      librarySnapshot: async () => ({
        ...emptyLibrary(),
        songs: [ballad, fine],
        setlists: [{ id: "sl-1", name: "Friday Set", notes: "", entries: [lineView("e-1", ballad), lineView("e-2", fine)], durationSeconds: null, isFavorites: false }],
      }),
      songImportAudio: async () => ({ problems: [mismatch] }),
    });
    setEngineBridge(told);
    await draw(<SetlistEditor />);
    const marks = dom.host.querySelectorAll("[data-testid=line-problems]");
    expect(marks).toHaveLength(1);
    expect(marks[0].closest("[data-entry]")?.getAttribute("data-entry")).toBe("e-1");
    expect(marks[0].getAttribute("aria-label")).toBe(`Problems with Ballad: ${mismatch} · ${damage}`);
    expect(marks[0].textContent).toBe(`${mismatch} (+1)`);

    await act(async () => useLibrary.getState().importAudio("s-1", "click"));
    const report = dom.host.querySelector("[data-testid=import-report]")!;
    expect(report.textContent).toBe(mismatch + "Dismiss");
    expect(report.className).toContain("text-paused");
  });

  it("reports a cancelled dialog as nothing added, in the playing colour, until dismissed", async () => {
    const cancelled = scriptedBridge({
      librarySnapshot: async () => ({ ...emptyLibrary(), setlists: [{ id: "sl-1", name: "Friday Set", notes: "", entries: [], durationSeconds: null, isFavorites: false }] }),
      setlistAddFiles: async () => ({ added: 0, skipped: [] }),
    });
    setEngineBridge(cancelled);
    await draw(<SetlistEditor />);
    await press(get("Add audio files…"));
    const report = dom.host.querySelector("[role=status]")!;
    expect(report.textContent).toBe("Nothing was addedDismiss");
    expect(report.className).toContain("text-playing");
    await press(named(report, "Dismiss"));
    expect(dom.host.querySelector("[role=status]")).toBeNull();
  });
});

describe("the setlist picker", () => {
  it("creates a set from the trimmed name and selects it; blank text creates nothing and keeps the form", async () => {
    await draw(<SetlistPicker />);
    await press(get("New"));
    expect(document.activeElement?.getAttribute("aria-label")).toBe("New setlist name");
    await typeInto(get("New setlist name"), "   ");
    await act(async () => get("Create")!.closest("form")!.requestSubmit());
    expect(core.argsOf("setlistCreate")).toEqual([]);
    expect(get("New setlist name")).not.toBeNull();
    await typeInto(get("New setlist name"), "  Encore  ");
    await act(async () => get("Create")!.closest("form")!.requestSubmit());
    await settle();
    expect(core.argsOf("setlistCreate")).toEqual([["Encore"]]);
    expect(core.argsOf("setlistSelect")).toEqual([["setlist-1000"]]);
    expect(get("New setlist name")).toBeNull();
    expect(dom.host.querySelector("[aria-current=true]")?.textContent).toBe("Encore0");
  });

  it.each([
    ["Enter on the same name", "Acoustic Set", "Enter"],
    ["an all-space name", "   ", "Enter"],
    ["Escape", "Unplugged", "Escape"],
  ])("renaming with %s sends nothing", async (_name, typed, key) => {
    await draw(<SetlistPicker />);
    await doublePress(get(/^Acoustic Set/, "button"));
    const box = get("Rename Acoustic Set")!;
    await typeInto(box, typed);
    await keyOn(box, key);
    await leave(box);
    expect(core.argsOf("setlistRename")).toEqual([]);
    expect(get("Rename Acoustic Set")).toBeNull();
    // Both clicks of the double-click selected the set.
    expect(core.argsOf("setlistSelect")).toEqual([["setlist-2"], ["setlist-2"]]);
  });

  it("renames on Enter with the trimmed text, once", async () => {
    await draw(<SetlistPicker />);
    await doublePress(get(/^Acoustic Set/, "button"));
    await typeInto(get("Rename Acoustic Set"), " Unplugged ");
    await keyOn(get("Rename Acoustic Set"), "Enter");
    expect(core.argsOf("setlistRename")).toEqual([["setlist-2", "Unplugged"]]);
    expect(get(/^Unplugged/, "button")).not.toBeNull();
  });

  it("offers neither rename nor any action on the favourites set", async () => {
    await core.bridge.setlistCreate("Favourites");
    useLibrary.setState({});
    const original = core.bridge.librarySnapshot;
    setEngineBridge(
      Object.assign(Object.create(core.bridge), {
        librarySnapshot: async () => {
          const library = (await original())!;
          return { ...library, setlists: library.setlists.map((s) => (s.name === "Favourites" ? { ...s, isFavorites: true } : s)) };
        },
      }),
    );
    await draw(<SetlistPicker />);
    const line = get(/^Favourites/, "button")!;
    expect(line.getAttribute("title")).toBeNull();
    await doublePress(line);
    expect(get("Rename Favourites")).toBeNull();
    expect(get(/ Favourites$/)).toBeNull();
    expect(get("Duplicate Main Set")).not.toBeNull();
  });

  it("reports an export with its gaps named, and asks in place before deleting", async () => {
    await draw(<SetlistPicker />);
    await press(get("Export Main Set"));
    const report = dom.host.querySelector("[role=status]")!;
    expect(report.textContent).toBe("Exported 2 songs to “Main Set.teskaset” · 1 line had no song in the libraryDismiss");
    expect(report.className).toContain("text-paused");
    await press(get("Export Acoustic Set"));
    expect(dom.host.querySelector("[role=status]")!.textContent).toBe("Exported 1 song to “Acoustic Set.teskaset”Dismiss");
    expect(dom.host.querySelector("[role=status]")!.className).toContain("text-playing");

    await press(get("Delete Acoustic Set"));
    const question = get("Delete Acoustic Set?")!;
    expect(question.textContent).toContain("Delete “Acoustic Set”? The songs stay in the library.");
    expect(document.activeElement?.textContent).toBe("Cancel");
    await press(named(question, "Delete"));
    expect(core.argsOf("setlistDelete")).toEqual([["setlist-2"]]);
    expect(get(/^Acoustic Set/, "button")).toBeNull();
  });

  it("reports an import, saying what it reused", async () => {
    await draw(<SetlistPicker />);
    await press(get("Import"));
    expect(dom.host.querySelector("[role=status]")!.textContent).toBe(
      "Imported “Main Set (imported)”, 3 songs · reused 3 already in the library · 1 line had no song to bring inDismiss",
    );
  });

  it("disables Import and every export while a dialog is open; the rest still works", async () => {
    await draw(<SetlistPicker />);
    await act(async () => useLibrary.setState({ busy: true }));
    expect((get("Import") as HTMLButtonElement).disabled).toBe(true);
    expect((get("Export Main Set") as HTMLButtonElement).disabled).toBe(true);
    expect((get("New") as HTMLButtonElement).disabled).toBe(false);
    expect((get("Duplicate Main Set") as HTMLButtonElement).disabled).toBe(false);
    await press(get("Duplicate Main Set"));
    expect(get(/^Main Set \(copy\)/, "button")).not.toBeNull();
  });

  it("says what to do with no setlists", async () => {
    await core.bridge.setlistDelete("setlist-1");
    await core.bridge.setlistDelete("setlist-2");
    await draw(<SetlistPicker />);
    expect(text()).toContain("There are no setlists yet. Make one, then drop audio files into it.");
  });
});

describe("a song's details", () => {
  const only = (patch: Parameters<typeof songView>[0]) =>
    act(async () => useLibrary.setState({ library: { ...emptyLibrary(), songs: [songView(patch)] } }));
  const bare = { id: "s-1", name: "Bare", artist: "", folder: "bare", missingRoles: [], durationSeconds: null };

  it.each([
    ["no audio at all", {}, "0 of 3 tracks", ["Missing — this song cannot play", "None", "None"]],
    ["a click file only", { click: { file: "click.wav", importedAt: 0 } }, "1 of 3 tracks", ["Missing — this song cannot play", "click.wavadded unknown", "None"]],
  ])("with %s the summary counts the files, in the danger colour", async (_name, audio, summary, rows) => {
    setEngineBridge(scriptedBridge());
    await only({ ...bare, audio });
    await act(async () => dom.root.render(<SongDetails id="s-1" />));
    const audioPart = get("Audio", "section")!;
    const count = [...audioPart.querySelectorAll("span")].find((s) => s.textContent === summary)!;
    expect(count.className).toContain("text-danger");
    const groups = ["Backing track", "Click track", "Guide track"].map((n) => get(n)!);
    expect(groups.map((g) => g.querySelector(".min-w-0.flex-1")?.textContent)).toEqual(rows);
    expect(groups[0].querySelector("[role=img]")?.getAttribute("aria-label")).toBe("Missing");
  });

  it("lists the song's problems", async () => {
    setEngineBridge(scriptedBridge());
    await only({ ...bare, audio: {}, problems: ["a song must have a backing track"] });
    await act(async () => dom.root.render(<SongDetails id="s-1" />));
    expect(get("Problems with Bare")?.textContent).toBe("a song must have a backing track");
  });

  it("asks in place before taking a track off, then clears it", async () => {
    await draw(<SongDetails id="song-1" />);
    await press(get("Remove click track from Midnight Drive"));
    const question = get("Remove click track from Midnight Drive?")!;
    expect(question.textContent).toContain("Take the click track off this song? The file stays on disk.");
    expect(document.activeElement?.textContent).toBe("Cancel");
    await press(named(question, "Remove"));
    expect(core.argsOf("songClearAudio")).toEqual([["song-1", "click"]]);
    expect(get("Click track")?.textContent).toContain("None");
    expect(get("Choose click track for Midnight Drive")).not.toBeNull();
  });

  it("sends all three fields when a box is left; a blanked name sends the stored one and the box stays blank", async () => {
    await draw(<SongDetails id="song-1" />);
    await leave(get("Artist"));
    await typeInto(get("Song name"), "   ");
    await leave(get("Song name"));
    expect(core.argsOf("songUpdate")).toEqual([
      ["song-1", "Midnight Drive", "The Late Shift", "count in from the drums"],
      ["song-1", "Midnight Drive", "The Late Shift", "count in from the drums"],
    ]);
    expect((get("Song name") as HTMLInputElement).value).toBe("   ");
  });

  it("two panels of one song never undo each other's edits", async () => {
    await draw(
      <>
        <SongDetails id="song-1" />
        <SongDetails id="song-1" />
      </>,
    );
    const [firstName, secondName] = [...dom.host.querySelectorAll("[aria-label='Song name']")];
    const secondNotes = dom.host.querySelectorAll("[aria-label='Song notes']")[1];
    await typeInto(firstName, "Midnight Drive (live)");
    await leave(firstName);
    expect((secondName as HTMLInputElement).value).toBe("Midnight Drive (live)");
    await typeInto(secondNotes, "segue from the intro");
    await leave(secondNotes);
    expect(core.argsOf("songUpdate").at(-1)).toEqual(["song-1", "Midnight Drive (live)", "The Late Shift", "segue from the intro"]);
    const song = (await core.bridge.librarySnapshot())!.songs.find((s) => s.id === "song-1")!;
    expect([song.name, song.notes]).toEqual(["Midnight Drive (live)", "segue from the intro"]);
  });

  it("a field nobody typed in sends what the library holds now, not what it held when the panel opened", async () => {
    await draw(<SongDetails id="song-1" />);
    // Another window renames the song while this panel is open.
    await act(async () => {
      await core.bridge.songUpdate("song-1", "Renamed Elsewhere", "The Late Shift", "count in from the drums");
      await useLibrary.getState().refresh();
    });
    await typeInto(get("Song notes"), "new note");
    await leave(get("Song notes"));
    expect(core.argsOf("songUpdate").at(-1)).toEqual(["song-1", "Renamed Elsewhere", "The Late Shift", "new note"]);
  });

  it("asks before removing the song from the library", async () => {
    await draw(<SongDetails id="song-2" />);
    await press(get("Remove song"));
    const question = get("Remove Open Road?")!;
    expect(question.textContent).toContain("Remove “Open Road” from the library, and from every setlist it is in? Its files are left on disk.");
    expect(document.activeElement?.textContent).toBe("Cancel");
    await press(named(question, "Remove"));
    expect(core.argsOf("songRemove")).toEqual([["song-2"]]);
    expect(dom.host.textContent).toBe("");
  });
});
