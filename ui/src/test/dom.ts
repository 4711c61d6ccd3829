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

/** Lets every promise already settled run its continuations, inside act. */
const settled = () => act(async () => new Promise<void>((r) => setTimeout(r, 0)));

/** The first element under `root` whose accessible name (its aria-label, else its text) is `name`. */
export function named<T extends Element = HTMLElement>(root: ParentNode, name: string | RegExp, selector = "*"): T | null {
  for (const el of root.querySelectorAll<T>(selector)) {
    const label = el.getAttribute("aria-label") ?? (el.tagName === "BUTTON" || el.tagName === "A" ? el.textContent : null);
    if (label === null) continue;
    if (typeof name === "string" ? label === name : name.test(label)) return el;
  }
  return null;
}

export async function press(el: Element | null) {
  if (!el) throw new Error("nothing to press");
  await act(async () => (el as HTMLElement).click());
  await settled();
}

export async function doublePress(el: Element | null) {
  if (!el) throw new Error("nothing to press");
  await act(async () => {
    (el as HTMLElement).click();
    (el as HTMLElement).click();
    el.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
  });
  await settled();
}

/** Types the text into an input, a text area or a select, as a person's edit reaches React. */
export async function typeInto(el: Element | null, text: string) {
  if (!el) throw new Error("nothing to type into");
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value")?.set;
    setter?.call(el, text);
    el.dispatchEvent(new Event(el.tagName === "SELECT" ? "change" : "input", { bubbles: true }));
  });
  await settled();
}

/** The focus leaves the element. */
export async function leave(el: Element | null) {
  if (!el) throw new Error("nothing to leave");
  await act(async () => el.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
  await settled();
}

export async function keyOn(el: Element | null, key: string, init: KeyboardEventInit = {}) {
  if (!el) throw new Error("nothing to press a key on");
  let event!: KeyboardEvent;
  await act(async () => {
    event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
    el.dispatchEvent(event);
  });
  await settled();
  return event;
}
