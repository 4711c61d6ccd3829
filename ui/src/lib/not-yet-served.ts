// The commands the page calls that the program does not serve yet, each with the work that brings
// it. This is the one place they are listed. The check of the page's commands against the
// program's own table (`teska --list-commands`) passes over these and fails for every other
// command the program lacks; it also fails for a command listed here once the program serves it,
// so a landing command must leave this list, and the list only shrinks.
export const NOT_YET_SERVED: Readonly<Record<string, string>> = {
  // importing audio and moving sets between libraries
  song_import_audio: "audio import",
  setlist_add_files: "audio import",
  setlist_export: "set archives",
  setlist_import: "set archives",

  // stage video, subtitles and idle media
  song_import_video: "stage video",
  song_clear_video: "stage video",
  song_set_video_fade: "stage video",
  song_set_video_loops: "stage video",
  song_import_subtitles: "subtitles",
  song_clear_subtitles: "subtitles",
  song_subtitles: "subtitles",
  song_save_subtitles: "subtitles",
  idle_audio_import: "idle media",
  idle_audio_clear: "idle media",
  idle_set_level: "idle media",
  idle_video_import: "idle media",
  idle_video_clear: "idle media",
  video_output_snapshot: "stage video",
  video_output_open: "stage video",
  video_output_close: "stage video",
  video_report: "stage video",

  // MIDI controllers
  controller_mapping: "MIDI controllers",
  controller_learn_state: "MIDI controllers",
  controller_learn_start: "MIDI controllers",
  controller_learn_cancel: "MIDI controllers",
  controller_learn_acknowledge: "MIDI controllers",
  controller_unbind: "MIDI controllers",
  controller_confirm_panic: "MIDI controllers",
  controller_set_confirm_panic: "MIDI controllers",

  // Bluetooth stage devices and timeline cues
  devices: "Bluetooth devices",
  bluetooth_scan: "Bluetooth devices",
  bluetooth_scan_state: "Bluetooth devices",
  device_add: "Bluetooth devices",
  device_connect: "Bluetooth devices",
  device_disconnect: "Bluetooth devices",
  device_forget: "Bluetooth devices",
  device_signal_hex: "Bluetooth devices",
  device_signal_save: "Bluetooth devices",
  device_signal_test: "Bluetooth devices",
  device_signal_rename: "Bluetooth devices",
  device_signal_move: "Bluetooth devices",
  device_signal_delete: "Bluetooth devices",
  device_signal_load_file: "Bluetooth devices",
  device_replace: "Bluetooth devices",
  device_usage: "Bluetooth devices",
  device_cues_move: "timeline cues",
  song_cue_add: "timeline cues",
  song_cue_add_at_playhead: "timeline cues",
  song_cue_update: "timeline cues",
  song_cue_delete: "timeline cues",
};
