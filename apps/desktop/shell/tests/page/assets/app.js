// The shell's test page: records what the shell does to it, for the tests to read back.
const record = {
  ready: false,
  violations: [],
  domDragEvents: [],
  shellEvents: [],
  dragEvents: [],
};
window.__record = record;

document.addEventListener("securitypolicyviolation", (e) => {
  record.violations.push({ directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI });
});
for (const type of ["dragenter", "dragover", "drop"]) {
  window.addEventListener(type, (e) => {
    const files = e.dataTransfer ? Array.from(e.dataTransfer.files || []).map((f) => f.name) : [];
    record.domDragEvents.push({ type, files });
  });
}

async function start() {
  const shell = window.__TESKA_SHELL__;
  const label = document.getElementById("label");
  if (!shell) {
    label.textContent = "no shell: a plain browser";
    record.ready = true;
    return;
  }
  label.textContent = `window "${shell.label}" in ${shell.shell.name} ${shell.shell.version}` +
    (location.hash ? ` (${location.hash})` : "");
  await shell.listen("test://ping", (payload) => record.shellEvents.push({ event: "test://ping", payload }));
  for (const name of ["shell://drag-enter", "shell://drag-over", "shell://drag-leave", "shell://drop"]) {
    await shell.listen(name, (payload) => record.dragEvents.push({ event: name, paths: payload.paths }));
  }
  record.ready = true;
  // Two animation frames: the page has been drawn at least once.
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      shell.invoke("page_ready", { label: shell.label, hash: location.hash }).catch(() => {});
    }));
}

start();
