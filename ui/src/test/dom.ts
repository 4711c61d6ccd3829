// A React root on a fresh element of the document for every test, unmounted and taken out
// after it, for the tests that draw components in happy-dom.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Drawing {
  readonly host: HTMLElement;
  readonly root: Root;
}

/** Call once at the top of a test file, after its own beforeEach: the root is made after that has run. */
export function drawingPerTest(): Drawing {
  const drawing = {} as { host: HTMLElement; root: Root };
  beforeEach(() => {
    drawing.host = document.createElement("div");
    document.body.append(drawing.host);
    drawing.root = createRoot(drawing.host);
  });
  afterEach(() => {
    act(() => drawing.root.unmount());
    drawing.host.remove();
  });
  return drawing;
}
