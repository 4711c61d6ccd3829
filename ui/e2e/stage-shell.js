// A scripted stand-in for the desktop shell and its engine, for the stage-video window's journeys:
// a transport that runs on the page's steady clock and announces its play head as the core does,
// about thirty times a second, each reading sent with the position of the moment it was sent and
// arriving late by a random few milliseconds. The page under test is the built page itself: the
// stage window's at "#video", or the main window's (`init.label` "main") for the subtitle editor;
// media come from the page's own origin under /media/ (the journey serves them). Given the
// program's command list (`init.registered`), it refuses every other name as the program does.
(() => {
  const init = window.__FAKE_INIT__ || {};
  const RATE = 48000;
  const TICK_MS = 33;
  // How late a reading may arrive, at most: the event bridge and a busy script thread.
  const LATE_MS = init.lateMs ?? 25;

  const songs = init.songs || [];
  const registered = Array.isArray(init.registered) ? new Set(init.registered) : null;
  // The lines each song's subtitles hold, by song: what `song_subtitles` reads back.
  const written = new Map(songs.filter((s) => s.subtitles).map((s) => [s.id, init.subtitleLines || []]));
  const first = songs[0];
  const library = {
    setlists: [
      {
        id: "sl-1",
        name: "Stage Set",
        notes: "",
        entries: songs.map((s, i) => ({
          id: `e-${i}`,
          song: s.id,
          title: s.name,
          artist: s.artist,
          color: null,
          notes: "",
          durationSeconds: s.durationSeconds,
          missing: false,
          level: 1,
          exercises: [],
        })),
        durationSeconds: null,
        isFavorites: false,
      },
    ],
    songs,
    idleVideo: init.idleVideo || null,
    idleAudio: null,
    idleAudioLevel: 100,
    problems: [],
  };
  const snapshot = {
    context: "idle",
    showMode: init.label !== "main",
    mode: init.label === "main" ? "backstage" : "show",
    setlist: "sl-1",
    song: first ? first.id : null,
    nextSong: null,
    index: first ? 0 : null,
    length: songs.length,
    position: 0,
    duration: first ? Math.round((first.durationSeconds || 0) * RATE) : 0,
    sampleRate: RATE,
    tracks: { backing: true, click: true, guide: true },
    features: {},
    soundServer: "connected",
    outsideLevels: [],
    outputs: [],
    routing: [],
    audioBackend: "PulseAudio",
    midiBackend: "jack",
    underruns: 0,
    volume: 1,
    trackVolumes: { backing: 1, click: 1, guide: 1 },
    idle: init.idle || "down",
    idlePress: "ready",
  };

  // The transport: `base` song seconds at steady time `since` (ms), moving while playing.
  const transport = { playing: false, base: 0, since: 0 };
  const songSeconds = (nowMs) => (transport.playing ? transport.base + (nowMs - transport.since) / 1000 : transport.base);

  const handlers = new Map();
  let sequence = 0;
  const deliver = (name, payload) => {
    for (const h of [...(handlers.get(name) || [])]) h(payload);
  };
  const publish = (event) => deliver("engine://event", { sequence: sequence++, at: Date.now(), event });

  let ticker = null;
  function tick() {
    const position = Math.floor(songSeconds(performance.now()) * RATE);
    snapshot.position = position;
    const event = { type: "PlaybackPositionChanged", songId: snapshot.song, position, duration: snapshot.duration };
    // Sent now, with the play head of now; it reaches the page a little later.
    setTimeout(() => publish(event), Math.random() * LATE_MS);
  }

  const stage = {
    reports: [],
    calls: [],
    library,
    snapshot,
    /** The engine's own play head now, in song seconds: the truth the picture is measured against. */
    trueSeconds: () => songSeconds(performance.now()),
    play() {
      if (transport.playing) return;
      transport.since = performance.now();
      transport.playing = true;
      snapshot.context = "playing";
      publish({ type: "SongStarted", songId: snapshot.song });
      if (snapshot.idle !== "down") {
        snapshot.idle = "down";
        publish({ type: "IdleLoopChanged", idle: "down" });
      }
      tick();
      ticker = setInterval(tick, TICK_MS);
    },
    pause() {
      transport.base = songSeconds(performance.now());
      transport.playing = false;
      clearInterval(ticker);
      snapshot.context = "paused";
      snapshot.position = Math.floor(transport.base * RATE);
      publish({ type: "PlaybackPaused", songId: snapshot.song, position: snapshot.position });
    },
    /** Moves the play head as `transport_seek` does, playing or not. */
    seek(seconds) {
      transport.base = seconds;
      transport.since = performance.now();
      snapshot.position = Math.floor(seconds * RATE);
      publish({ type: "PlaybackPositionChanged", songId: snapshot.song, position: snapshot.position, duration: snapshot.duration });
    },
    setIdle(idle) {
      snapshot.idle = idle;
      publish({ type: "IdleLoopChanged", idle });
    },
  };

  function answer(command, args) {
    switch (command) {
      case "engine_snapshot":
        return JSON.parse(JSON.stringify(snapshot));
      case "library_snapshot":
        return JSON.parse(JSON.stringify(library));
      case "song_subtitles": {
        const s = songs.find((x) => x.id === args.id);
        if (s && s.subtitles && init.subtitlesUnreadable) throw "the subtitles file could not be read";
        return s && s.subtitles ? JSON.parse(JSON.stringify(written.get(s.id) || [])) : [];
      }
      case "song_save_subtitles": {
        const s = songs.find((x) => x.id === args.id);
        if (!s) throw "that song is not in the library";
        written.set(s.id, JSON.parse(JSON.stringify(args.cues)));
        s.subtitles = { asset: `subs-${stage.calls.length}`, file: `${s.folder}.srt`, importedAt: Date.now(), cues: args.cues.length };
        publish({ type: "ProjectChanged" });
        return null;
      }
      case "engine_dispatch": {
        const type = args.command.type;
        if (type === "Play") stage.play();
        else if (type === "Pause") stage.pause();
        else if (type === "SelectSong") {
          snapshot.song = args.command.songId;
          publish({ type: "SongSelected", songId: snapshot.song, index: 0 });
        } else return { accepted: false, reason: `${type} is not scripted here` };
        return { accepted: true };
      }
      case "video_report":
        stage.reports.push(args.report);
        return null;
      case "outputs_snapshot":
        return { pa: null, monitors: null, monitorBacking: false, monitorClick: true, monitorGuide: true, stageLayout: null, advice: null, devices: [], problems: [] };
      case "controller_mapping":
      case "devices":
        return [];
      case "controller_learn_state":
        return { state: "idle" };
      case "controller_confirm_panic":
        return false;
      case "bluetooth_scan_state":
        return { scanning: false, heard: [], error: null };
      default:
        return null;
    }
  }

  window.__stage = stage;
  window.__TESKA_SHELL__ = {
    label: init.label || "stage-video",
    shell: { name: "Chromium", version: "test" },
    mediaBase: `${location.origin}/media/`,
    invoke(command, args) {
      stage.calls.push(command);
      if (registered && !registered.has(command)) return Promise.reject(`Command ${command} not found`);
      return new Promise((resolve, reject) =>
        setTimeout(() => {
          try {
            resolve(answer(command, args || {}));
          } catch (reason) {
            reject(reason);
          }
        }, 0),
      );
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return Promise.resolve(() => handlers.get(event).delete(handler));
    },
    emit(event, payload) {
      deliver(event, payload);
    },
    openExternal() {},
  };
})();
