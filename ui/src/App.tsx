// The shell of the main window. It connects the engine store, keeps the drawn theme in step
// with the mode, chooses between Backstage and Show from the core's snapshot (there is no
// router: no address and no back gesture can take a musician out of a show), and owns every
// window-level listener.
import { useEffect } from "react";
import { BackstageView } from "./views/BackstageView";
import { ShowModeView } from "./views/ShowModeView";
import { WindowBoundary } from "./components/RegionBoundary";
import { useLibrary } from "./store/library";
import { useEngine } from "./store/engine";
import { useSettings } from "./store/settings";
import { useSectionRequest } from "./store/sections";
import { engineBridge, isDesktopShell } from "./lib/ipc";
import { useEngineConnection } from "./lib/connection";
import { applyTheme } from "./lib/theme";
import { SEEK_SECONDS, eventMatchesBinding } from "./lib/shortcuts";
import { answersToArrows, answersToSpace, isTextEntry, seekTarget } from "./lib/keys";

/** How long the seek keys remember where the last press aimed. */
const AIM_MEMORY_MS = 500;

function useConnection() {
  useEngineConnection();
  useEffect(() => {
    void useSettings.getState().refresh();
  }, []);
}

function useThemeFollowsMode() {
  const theme = useSettings((s) => s.theme);
  const mode = useEngine((s) => s.snapshot?.mode ?? "backstage");
  useEffect(() => applyTheme(theme, mode === "show"), [theme, mode]);
}

function useShortcuts() {
  useEffect(() => {
    const engine = () => useEngine.getState();
    const bound = (action: string, e: KeyboardEvent) => eventMatchesBinding(e, useSettings.getState().bindingFor(action));

    let seeking = false;
    // Where the last seek press aimed, in the song it aimed in.
    let aimed: { song: string; frame: number } | null = null;
    let forget: ReturnType<typeof setTimeout> | undefined;

    const playPause = (e: KeyboardEvent) => {
      if (!bound("playPause", e) || e.repeat || isTextEntry(e.target)) return;
      if ((e.key === " " || e.code === "Space") && answersToSpace(e.target)) return;
      e.preventDefault();
      void engine().dispatch({ type: engine().snapshot?.context === "playing" ? "Pause" : "Play" });
    };
    const restart = (e: KeyboardEvent) => {
      if (!bound("restartTrack", e) || e.repeat || isTextEntry(e.target)) return;
      if (!engine().snapshot?.song) return;
      e.preventDefault();
      // The next seek counts from the top, not from where a burst before it aimed.
      aimed = null;
      engineBridge()
        .seek(0)
        .catch(() => {});
    };

    const seek = (e: KeyboardEvent) => {
      const direction = bound("seekForward", e) ? "forward" : bound("seekBackward", e) ? "backward" : null;
      if (!direction || answersToArrows(e.target)) return;
      const snap = engine().snapshot;
      if (!snap?.song) return;
      e.preventDefault();
      // A held key is a movement: repeats pass, and one seek in flight at a time limits the rate.
      if (seeking) return;
      const from = aimed?.song === snap.song ? aimed.frame : snap.position;
      const target = seekTarget(direction, from, SEEK_SECONDS * snap.sampleRate, snap.duration);
      if (target === null) return;
      // Presses of a burst count from where the last one aimed: position events come slower
      // than a held key repeats.
      aimed = { song: snap.song, frame: target };
      clearTimeout(forget);
      forget = setTimeout(() => (aimed = null), AIM_MEMORY_MS);
      seeking = true;
      engineBridge()
        .seek(Math.round(target))
        .catch(() => {})
        .finally(() => (seeking = false));
    };
    const songs = (e: KeyboardEvent) => {
      const type = bound("nextSong", e) ? "NextSong" : bound("previousSong", e) ? "PreviousSong" : null;
      if (!type || e.repeat || answersToArrows(e.target)) return;
      e.preventDefault();
      void engine().dispatch({ type });
    };
    const marker = (e: KeyboardEvent) => {
      if (!bound("addMarker", e) || e.repeat || isTextEntry(e.target)) return;
      const snap = engine().snapshot;
      // On stage a stray press never opens an editor over a running show.
      if (!snap?.song || snap.mode !== "backstage") return;
      e.preventDefault();
      useSectionRequest.getState().request(snap.song, snap.position);
    };
    const click = (e: KeyboardEvent) => {
      if (!bound("toggleMetronome", e) || e.repeat || isTextEntry(e.target)) return;
      e.preventDefault();
      void engine().dispatch({ type: "ToggleClick" });
    };

    const listeners = [playPause, restart, seek, songs, marker, click];
    for (const l of listeners) document.addEventListener("keydown", l);
    return () => {
      for (const l of listeners) document.removeEventListener("keydown", l);
      clearTimeout(forget);
    };
  }, []);
}

function useContextMenuPolicy() {
  useEffect(() => {
    // The web view's own menu offers Reload, which throws the interface away mid-song. In a
    // plain browser it stays: the developer tools are reached through it.
    if (!isDesktopShell()) return;
    const onMenu = (e: MouseEvent) => {
      if (!isTextEntry(e.target)) e.preventDefault();
    };
    document.addEventListener("contextmenu", onMenu);
    return () => document.removeEventListener("contextmenu", onMenu);
  }, []);
}

function LinkFailure({ text }: { text: string }) {
  return (
    <div role="alert" className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center">
      <p className="text-lg text-danger">The window cannot follow the engine: {text}</p>
      <p className="text-sm text-muted-foreground">Trying again…</p>
    </div>
  );
}

export function App() {
  useConnection();
  useThemeFollowsMode();
  useShortcuts();
  useContextMenuPolicy();
  const hasSnapshot = useEngine((s) => s.snapshot !== null);
  const error = useEngine((s) => s.error);
  const linkError = useEngine((s) => s.linkError);
  const mode = useEngine((s) => s.snapshot?.mode);
  const library = useLibrary((s) => s.library);

  if (!hasSnapshot && error === null) return linkError !== null ? <LinkFailure text={linkError} /> : null;
  // A view that cannot be drawn at all still leaves Panic and the way between the modes; a change
  // of mode or a new library draws it again.
  const shown = mode === "show" ? "show" : "backstage";
  return (
    <WindowBoundary key={shown} mode={shown} retry={library}>
      {shown === "show" ? <ShowModeView /> : <BackstageView />}
    </WindowBoundary>
  );
}
