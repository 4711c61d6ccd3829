// A scripted stand-in for the desktop shell's script interface, for the journeys that need
// states the preview backend cannot reach: playing, paused, a lost interface, a refusal,
// gaps in the event sequence, slow snapshot reads, a failed subscription and malformed answers.
// The page under test is the built page itself: it finds window.__TESKA_SHELL__ and uses its
// desktop bridge.
//
// It answers only the commands the program serves: the journeys hand it the program's own list
// (`teska --list-commands`), and any other name is refused as the program refuses it, "Command
// {name} not found". So no journey can pass against a command the program does not have.
(() => {
  const init = window.__FAKE_INIT__ || {};
  const RATE = 48000;
  if (!Array.isArray(init.registered)) throw new Error("the fake shell needs the program's command list (init.registered)");
  const registered = new Set(init.registered);

  const snapshot = Object.assign(
    {
      context: "idle",
      showMode: false,
      mode: "backstage",
      setlist: "sl-1",
      song: "s-1",
      nextSong: "s-2",
      index: 0,
      length: 3,
      position: 0,
      duration: 200 * RATE,
      sampleRate: RATE,
      tracks: { backing: true, click: true, guide: true },
      features: { audio: { state: "available" }, playback: { state: "available" } },
      soundServer: "connected",
      outsideLevels: [],
      outputs: [],
      routing: [],
      audioBackend: "PulseAudio",
      midiBackend: "jack",
      underruns: 0,
      volume: 0.8,
      trackVolumes: { backing: 1, click: 1, guide: 1 },
      idle: "down",
      idlePress: "ready",
    },
    init.snapshot || {},
  );

  const song = (id, name, seconds, extra) =>
    Object.assign(
      {
        id,
        name,
        artist: "The Band",
        notes: "",
        folder: name.toLowerCase(),
        audio: { backing: { file: "backing.wav", importedAt: 1710072000000 } },
        missingRoles: ["click", "guide"],
        durationSeconds: seconds,
        problems: [],
        pins: [],
        markers: [],
        cues: [],
        favorite: false,
        video: null,
        videoFade: { inMs: 0, outMs: 0 },
        videoLoops: false,
        subtitles: null,
      },
      extra || {},
    );
  const line = (id, s, seconds) => ({
    id,
    song: s.id,
    title: s.name,
    artist: s.artist,
    color: null,
    notes: "",
    durationSeconds: seconds,
    missing: false,
    level: 1,
    exercises: [],
  });
  const songs = [
    song("s-1", "First Light", 200, init.songVideo ? { video: init.songVideo } : {}),
    song("s-2", "Second Wind", 180),
    song("s-3", "Third Rail", 240),
  ];
  const library = Object.assign(
    {
      setlists: [
        {
          id: "sl-1",
          name: "Friday Set",
          notes: "",
          entries: [line("e-1", songs[0], 200), line("e-2", songs[1], 180), line("e-3", songs[2], 240)],
          durationSeconds: 620,
          isFavorites: false,
        },
      ],
      songs,
      idleVideo: null,
      idleAudio: null,
      idleAudioLevel: 100,
      problems: [],
    },
    init.library || {},
  );

  // A long night: a set of `lines` lines over a library of `songs` songs, for the measurements.
  if (init.bigLibrary) {
    const { lines, songs: count } = init.bigLibrary;
    const many = Array.from({ length: count }, (_, i) => song(`s-${i}`, `Song ${String(i).padStart(4, "0")}`, 180 + (i % 60)));
    library.songs = many;
    library.setlists = [
      {
        id: "sl-1",
        name: "Long Night",
        notes: "",
        entries: many.slice(0, lines).map((s, i) => line(`e-${i}`, s, s.durationSeconds)),
        durationSeconds: null,
        isFavorites: false,
      },
    ];
    snapshot.length = lines;
    snapshot.song = "s-0";
    snapshot.nextSong = "s-1";
  }

  // A long song for the measurements: `cues` cues on the first song, over the first device's signals.
  if (init.songCues) {
    const { cues: count, device, signals } = init.songCues;
    songs[0].cues = Array.from({ length: count }, (_, i) => ({
      id: `cue-${i}`,
      position: Math.round((i * 200 * RATE) / count),
      seconds: (i * 200) / count,
      deviceId: device,
      signalId: signals[i % signals.length],
    }));
  }

  const fake = {
    snapshot,
    library,
    devices: init.devices || [],
    scan: init.scan || { scanning: false, heard: [], error: null },
    bindings: init.bindings || [],
    learn: { state: "idle" },
    outputs: Object.assign(
      {
        pa: { mix: "pa", device: "umc", deviceName: "UMC204HD", connected: true, channels: [1, 2], reachable: true, problem: null },
        monitors: { mix: "monitors", device: "umc", deviceName: "UMC204HD", connected: true, channels: [3, 4], reachable: true, problem: null },
        monitorBacking: false,
        monitorClick: true,
        monitorGuide: true,
        stageLayout: "umc",
        advice: null,
        devices: [{ id: "umc", name: "UMC204HD", outputChannels: 4, defaultSampleRate: 48000, isDefault: true }],
        problems: [],
      },
      init.outputs || {},
    ),
    settings: Object.assign({ theme: "dark", keybindings: {}, videoOutput: { display: null, enabled: false } }, init.settings || {}),
    // What the core could not save yet, as unsaved_changes answers it; a test changes it.
    unsaved: init.unsaved || [],
    // The imports the library's disk did not take, as media_not_saved answers them; a test changes it.
    notSaved: init.notSaved || [],
    calls: [],
    counts: {},
    handlers: new Map(),
    sequence: 0,
    // Upcoming subscriptions to the core's events that fail, and with what text.
    listenFailures: init.listenFailures || 0,
    listenFailureText: init.listenFailureText || "the event channel is not ready",
    // Commands (by type) the core refuses, with the reason.
    refusals: init.refusals || {},
    // Answers put in place of the scripted ones, by command: what a faulty core might send.
    malformed: init.malformed || {},
    // Snapshot reads held on the wire until released by the test.
    holdSnapshots: false,
    // Library reads held on the wire until released by the test.
    holdLibrary: init.holdLibrary === true,
    heldLibrary: [],
    // Main-thread time spent making answers: the stand-in core's share of a measurement.
    answerMs: 0,
    heldSnapshots: [],
    snapshotsOnWire: 0,
    mostSnapshotsOnWire: 0,

    envelope(event) {
      return { sequence: this.sequence++, at: Date.now(), event };
    },
    deliver(name, payload) {
      for (const h of [...(this.handlers.get(name) || [])]) h(payload);
    },
    /** Publishes one event as the core does: the next sequence number, then every listener. */
    publish(event) {
      // The core's snapshot never lags its own events: a re-read after a position event answers
      // that position, not an older one.
      if (event.type === "PlaybackPositionChanged" && event.songId === snapshot.song) {
        snapshot.position = event.position;
        snapshot.duration = event.duration;
      }
      this.deliver("engine://event", this.envelope(event));
    },
    /** Publishes after the answer of the call that caused it, as the core's event thread does. */
    later(...events) {
      setTimeout(() => events.forEach((e) => this.publish(e)), 0);
    },
    skip(n) {
      this.sequence += n;
    },
    release() {
      const held = this.heldSnapshots.splice(0);
      held.forEach((r) => r());
    },
    releaseLibrary() {
      this.holdLibrary = false;
      this.heldLibrary.splice(0).forEach((r) => r());
    },
    count(command) {
      return this.counts[command] || 0;
    },
    dispatched() {
      return this.calls.filter((c) => c.command === "engine_dispatch").map((c) => c.args.command.type);
    },
    /** A footswitch pressed, as the core's MIDI learn takes it: bound to what it listens for. */
    pressSwitch(trigger) {
      if (this.learn.state !== "listening") return;
      const same = (b) => JSON.stringify(b.trigger) === JSON.stringify(trigger);
      this.bindings = [...this.bindings.filter((b) => !same(b)), { trigger, command: this.learn.command }];
      this.learn = { state: "captured", command: this.learn.command, trigger };
      this.publish({ type: "MidiLearnStateChanged" });
      this.publish({ type: "ControllerMappingChanged" });
    },
  };

  function refuse(type, reason) {
    fake.later({ type: "CommandRejected", command: type, reason });
    return { accepted: false, reason };
  }

  function select(index) {
    const entries = library.setlists[0].entries;
    if (index < 0 || index >= entries.length) return null;
    snapshot.index = index;
    snapshot.song = entries[index].song;
    snapshot.nextSong = entries[index + 1] ? entries[index + 1].song : null;
    snapshot.position = 0;
    return { type: "SongSelected", songId: snapshot.song, index };
  }

  function dispatch(command) {
    const type = command.type;
    if (fake.refusals[type]) return refuse(type, fake.refusals[type]);
    const s = snapshot;
    switch (type) {
      case "Play":
        if (s.context === "playing") return { accepted: true };
        s.context = "playing";
        fake.later({ type: "SongStarted", songId: s.song }, { type: "PlaybackPositionChanged", songId: s.song, position: s.position, duration: s.duration });
        return { accepted: true };
      case "Pause":
        if (s.context !== "playing") return refuse(type, `Pause is not available while ${s.context}`);
        s.context = "paused";
        fake.later({ type: "PlaybackPaused", songId: s.song, position: s.position });
        return { accepted: true };
      case "Stop":
        if (s.context === "idle") return refuse(type, "Stop is not available while idle");
        s.context = "idle";
        s.position = 0;
        fake.later({ type: "PlaybackStopped", songId: s.song });
        return { accepted: true };
      case "Restart":
        s.context = "playing";
        s.position = 0;
        fake.later({ type: "SongStarted", songId: s.song });
        return { accepted: true };
      case "NextSong":
      case "PreviousSong": {
        const to = (s.index ?? -1) + (type === "NextSong" ? 1 : -1);
        const ev = select(to);
        if (!ev) return refuse(type, `position ${to} is past the end of the setlist (${s.length} songs)`);
        if (s.context === "playing") s.context = "idle";
        fake.later(ev);
        return { accepted: true };
      }
      case "ToggleClick":
      case "ToggleGuide": {
        const role = type === "ToggleClick" ? "click" : "guide";
        s.tracks = Object.assign({}, s.tracks, { [role]: !s.tracks[role] });
        fake.later({ type: "TrackEnabledChanged", role, enabled: s.tracks[role] });
        return { accepted: true };
      }
      case "SetVolume":
        s.volume = Math.min(1, Math.max(0, command.level));
        return { accepted: true };
      case "SetTrackVolume":
        s.trackVolumes = Object.assign({}, s.trackVolumes, { [command.role]: command.level });
        return { accepted: true };
      case "Panic":
        s.context = "idle";
        fake.later({ type: "PanicTriggered" });
        return { accepted: true };
      case "ReloadAudio":
        fake.later({ type: "AudioDeviceChanged", device: "UMC204HD" });
        return { accepted: true };
      default:
        return { accepted: true };
    }
  }

  // The scripted answers, by command; a served command without one answers null, as the
  // program's edits do.
  const answers = {
    engine_dispatch: (args) => dispatch(args.command),
    engine_snapshot: () => JSON.parse(JSON.stringify(snapshot)),
    library_snapshot: () => JSON.parse(JSON.stringify(library)),
    library_failure: () => null,
    run_log: () => null,
    unsaved_changes: () => JSON.parse(JSON.stringify(fake.unsaved)),
    media_not_saved: () => [...fake.notSaved],
    transport_seek: (args) => {
      const s = snapshot;
      s.position = s.duration > 0 ? Math.min(args.position, s.duration) : args.position;
      fake.later({ type: "PlaybackPositionChanged", songId: s.song, position: s.position, duration: s.duration });
      return null;
    },
    set_mode: (args) => {
      const s = snapshot;
      if (args.mode === "backstage" && s.showMode && s.context === "playing") {
        fake.later({ type: "CommandRejected", command: "ExitShowMode", reason: "ExitShowMode is not available while playing" });
        throw "ExitShowMode is not available while playing";
      }
      if ((args.mode === "show") !== s.showMode) {
        s.showMode = args.mode === "show";
        s.mode = args.mode;
        fake.later({ type: s.showMode ? "ShowModeEntered" : "ShowModeExited" });
      }
      return null;
    },
    idle_loop_set: (args) => {
      const s = snapshot;
      s.idle = args.up ? s.idlePress : "down";
      fake.later({ type: "IdleLoopChanged", idle: s.idle });
      return s.idle;
    },
    outputs_snapshot: () => JSON.parse(JSON.stringify(fake.outputs)),
    controller_mapping: () => JSON.parse(JSON.stringify(fake.bindings)),
    controller_learn_state: () => JSON.parse(JSON.stringify(fake.learn)),
    controller_learn_start: (args) => {
      fake.learn = { state: "listening", command: args.command };
      fake.later({ type: "MidiLearnStateChanged" });
      return null;
    },
    controller_learn_cancel: () => {
      fake.learn = { state: "idle" };
      fake.later({ type: "MidiLearnStateChanged" });
      return null;
    },
    controller_learn_acknowledge: () => {
      if (fake.learn.state === "captured") fake.learn = { state: "idle" };
      fake.later({ type: "MidiLearnStateChanged" });
      return null;
    },
    controller_confirm_panic: () => false,
    devices: () => JSON.parse(JSON.stringify(fake.devices)),
    bluetooth_scan_state: () => JSON.parse(JSON.stringify(fake.scan)),
    video_output_snapshot: () => ({ separateWindow: true, open: false, display: null, enabled: false, displays: [] }),
    app_settings: () => JSON.parse(JSON.stringify(fake.settings)),
    app_set_theme: (args) => {
      fake.settings.theme = args.theme;
      return JSON.parse(JSON.stringify(fake.settings));
    },
    setlist_move_entry: (args) => {
      const set = library.setlists.find((x) => x.id === args.setlist);
      const from = set ? set.entries.findIndex((e) => e.id === args.entry) : -1;
      if (from < 0) throw "that line is not in this setlist";
      if (args.to >= set.entries.length) throw `position ${args.to} is past the end of the setlist (${set.entries.length} lines)`;
      const [moved] = set.entries.splice(from, 1);
      set.entries.splice(args.to, 0, moved);
      fake.later({ type: "ProjectChanged" });
      return null;
    },
  };
  fake.scripted = Object.keys(answers);

  function answer(command, args) {
    const start = performance.now();
    try {
      if (Object.hasOwn(fake.malformed, command)) return JSON.parse(JSON.stringify(fake.malformed[command]));
      const scripted = answers[command];
      return scripted ? scripted(args) : null;
    } finally {
      fake.answerMs += performance.now() - start;
    }
  }

  window.__fake = fake;
  window.__TESKA_SHELL__ = {
    label: "main",
    shell: { name: "WebKitGTK", version: "2.50.6" },
    mediaBase: "http://127.0.0.1:9/test-secret/",
    invoke(command, args) {
      fake.calls.push({ command, args });
      fake.counts[command] = (fake.counts[command] || 0) + 1;
      if (!registered.has(command)) return Promise.reject(`Command ${command} not found`);
      if (command === "library_snapshot" && fake.holdLibrary) {
        return new Promise((resolve) => fake.heldLibrary.push(() => resolve(answer(command, args))));
      }
      if (command === "engine_snapshot") {
        fake.snapshotsOnWire++;
        fake.mostSnapshotsOnWire = Math.max(fake.mostSnapshotsOnWire, fake.snapshotsOnWire);
        const settle = (resolve) => {
          fake.snapshotsOnWire--;
          // The answer is taken when the read completes, as the core's would be.
          resolve(answer(command, args));
        };
        return new Promise((resolve) => {
          if (fake.holdSnapshots) fake.heldSnapshots.push(() => settle(resolve));
          else setTimeout(() => settle(resolve), 0);
        });
      }
      try {
        return Promise.resolve(answer(command, args || {}));
      } catch (reason) {
        return Promise.reject(reason);
      }
    },
    listen(event, handler) {
      if (event === "engine://event" && fake.listenFailures > 0) {
        fake.listenFailures--;
        return Promise.reject(fake.listenFailureText);
      }
      if (!fake.handlers.has(event)) fake.handlers.set(event, new Set());
      fake.handlers.get(event).add(handler);
      return Promise.resolve(() => fake.handlers.get(event).delete(handler));
    },
    emit(event, payload) {
      fake.deliver(event, payload);
    },
    openExternal() {},
  };
})();
