// Where the musician builds the show. It reads from the engine store only the transport
// context and the messages, never the whole snapshot: the header is the outermost element, and
// redrawing it on every position update would redraw the whole view.
import type { ReactNode } from "react";
import { Button } from "../components/ui/button";
import { ModeSwitcher } from "../components/ModeSwitcher";
import { TransportBar } from "../components/TransportBar";
import { TrackToggles } from "../components/TrackToggles";
import { StatusBar } from "../components/StatusBar";
import { SongSections } from "../components/SongSections";
import { SetlistEditor } from "../components/SetlistEditor";
import { SetlistPicker } from "../components/SetlistPicker";
import { SettingsDialog } from "../components/SettingsDialog";
import { RegionBoundary } from "../components/RegionBoundary";
import { VideoMenu } from "../components/VideoMenu";
import { useEngine } from "../store/engine";
import { useLibrary } from "../store/library";
import { useDevices } from "../store/devices";
import { interfaceName, useOutputs } from "../store/outputs";
import { useSaves } from "../store/saves";
import { useSelectedSetlist } from "../store/selection";
import { plural } from "../lib/utils";
import { unsavedAlert } from "../lib/saves";

function HeaderStatus() {
  const context = useEngine((s) => s.snapshot?.context ?? null);
  const library = useLibrary((s) => s.library);
  const openFailure = useLibrary((s) => s.openFailure);
  const setlist = useSelectedSetlist();
  let text: ReactNode;
  if (library) {
    // The set's name is isolated: a right-to-left name must not reorder the words around it.
    const where = setlist ? (
      <>
        {plural(setlist.entries.length, "song")} in <bdi>{setlist.name}</bdi>
      </>
    ) : (
      "no setlist selected"
    );
    text = (
      <>
        {plural(library.setlists.length, "setlist")} · {where} · {context ?? "connecting…"}
      </>
    );
  } else if (openFailure !== null) {
    // The reason in full: it names the file or folder the musician has to put right.
    return (
      <p data-testid="backstage-status" role="alert" className="break-words text-xs text-danger">
        {`The library could not be opened: ${openFailure}`}
      </p>
    );
  } else {
    text = context !== null ? `The library is not open · ${context}` : "Connecting to the engine…";
  }
  return (
    <p data-testid="backstage-status" className="truncate text-xs text-muted-foreground">
      {text}
    </p>
  );
}

function StatusLines() {
  const deviceLost = useEngine((s) => s.deviceLost);
  const lostName = useOutputs((s) => (deviceLost === null ? null : interfaceName(s.names, deviceLost)));
  const lastRejection = useEngine((s) => s.lastRejection);
  const recovery = useEngine((s) => s.recovery);
  const reconnectAudio = useEngine((s) => s.reconnectAudio);
  const clearRejection = useEngine((s) => s.clearRejection);
  const clearRecovery = useEngine((s) => s.clearRecovery);
  const failure = useDevices((s) => s.lastFailure);
  const clearFailure = useDevices((s) => s.clearFailure);
  const libraryError = useLibrary((s) => s.error);
  const notSaved = useLibrary((s) => s.notSaved);
  const dismissNotSaved = useLibrary((s) => s.dismissNotSaved);
  const problems = useLibrary((s) => s.library?.problems);
  const unsaved = useSaves((s) => s.unsaved);

  const line = "flex items-center gap-3 border-b border-border px-4 py-2 text-sm";
  return (
    <div className="flex flex-col">
      {unsaved.length > 0 && (
        // No dismiss: it stays while anything is unsaved and goes by itself once all is written.
        <div role="alert" data-testid="unsaved-changes" className={`${line} text-danger`}>
          {unsavedAlert(unsaved)}
        </div>
      )}
      {deviceLost !== null && (
        <div role="alert" className={`${line} text-danger`}>
          <span className="flex-1">
            The audio interface <strong>{lostName}</strong> is no longer available — another application may have
            taken it. Nothing will play until it is back.
          </span>
          <Button variant="danger" size="sm" onClick={() => void reconnectAudio()}>
            Reconnect
          </Button>
        </div>
      )}
      {lastRejection && (
        <div role="alert" className={`${line} text-paused`}>
          <span data-testid="rejection" className="flex-1">
            {lastRejection.command} was refused: {lastRejection.reason}
          </span>
          <Button variant="ghost" size="sm" onClick={clearRejection}>
            Dismiss
          </Button>
        </div>
      )}
      {failure && (
        <div role="alert" className={`${line} text-paused`}>
          <span className="flex-1">
            Bluetooth: {failure.reason}
            {failure.count > 1 ? ` (×${failure.count})` : ""}
          </span>
          <Button variant="ghost" size="sm" onClick={clearFailure}>
            Dismiss
          </Button>
        </div>
      )}
      {notSaved !== null && (
        // Goes by itself once the disk would take the import, as the core says.
        <div role="alert" data-testid="not-saved" className={`${line} text-danger`}>
          <span className="flex-1">{notSaved}</span>
          <Button variant="ghost" size="sm" onClick={dismissNotSaved}>
            Dismiss
          </Button>
        </div>
      )}
      {libraryError !== null && libraryError !== notSaved && (
        <div role="alert" data-testid="library-error" className={`${line} text-danger`}>
          {libraryError}
        </div>
      )}
      {recovery && (
        <div
          role="status"
          className={`${line} ${recovery.reason !== null ? "text-danger" : recovery.restored ? "text-playing" : ""}`}
        >
          <span className="flex-1">
            {recovery.reason !== null
              ? `The last session could not be restored: ${recovery.reason}`
              : recovery.restored
                ? "Restored where you left off after an unexpected shutdown."
                : "The last session ended unexpectedly, but nothing in it was left to restore."}
          </span>
          <Button variant="ghost" size="sm" onClick={clearRecovery}>
            Dismiss
          </Button>
        </div>
      )}
      {problems && problems.length > 0 && (
        <div data-testid="library-problems" className="flex flex-col gap-0.5 border-b border-border px-4 py-2 text-xs text-paused">
          <span className="label">{plural(problems.length, "problem")}</span>
          {problems.map((p, i) => (
            <span key={i} className="truncate">
              {p.where} — {p.message}
            </span>
          ))}
        </div>
      )}
    </div>
  );
}

// The transport controls, Panic and the mode switch sit outside every region that a fault can
// take down: they are always drawn.
export function BackstageView() {
  const library = useLibrary((s) => s.library);
  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-4 border-b border-border bg-card px-4 py-2">
        <img src="/favicon.svg" alt="" aria-hidden className="size-8" />
        <div className="min-w-0 flex-1">
          <h1 className="text-base font-semibold leading-tight">TESKA</h1>
          <RegionBoundary name="The library's line" retry={library} className="px-0 py-0 text-xs">
            <HeaderStatus />
          </RegionBoundary>
        </div>
        {/* Navigation first, configuration last. */}
        <ModeSwitcher />
        <RegionBoundary name="The video menu" retry={library} className="px-0 py-0 text-xs">
          <VideoMenu />
        </RegionBoundary>
        <SettingsDialog />
      </header>
      <div className="flex flex-wrap items-end gap-x-6 gap-y-3 border-b border-border px-4 py-3">
        <TransportBar />
        <RegionBoundary name="The track mixer" retry={library}>
          <TrackToggles />
        </RegionBoundary>
      </div>
      <RegionBoundary name="The song's sections" retry={library}>
        <SongSections />
      </RegionBoundary>
      <RegionBoundary name="The notices" retry={library}>
        <StatusLines />
      </RegionBoundary>
      <main className="flex min-h-0 flex-1">
        <RegionBoundary name="The setlist" retry={library} className="flex-1">
          <SetlistEditor />
        </RegionBoundary>
        <aside className="flex w-72 shrink-0 flex-col overflow-y-auto border-l border-border">
          <RegionBoundary name="The setlists" retry={library}>
            <SetlistPicker />
          </RegionBoundary>
        </aside>
      </main>
      <RegionBoundary name="The status bar" retry={library}>
        <StatusBar />
      </RegionBoundary>
    </div>
  );
}
