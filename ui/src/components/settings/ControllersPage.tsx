// The Controllers page of the settings dialog: the MIDI mapping and MIDI learn. It is drawn by
// the dialog already and comes with the MIDI controllers work; until then it shows nothing.
//
// For whoever fills it: the controllers store does not catch a rejection of its learn and
// unbind operations, so each press here catches it and shows its text on the page; none may be
// left as an unhandled rejection.
export function ControllersPage() {
  return null;
}
