// @vitest-environment happy-dom
// The About page's links, once the product has addresses of its own: real links, a left click
// handed to the system's browser or mail program, the page staying where it is.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { AboutPanel } from "./AboutPanel";
import { setEngineBridge } from "../lib/ipc";
import { scriptedBridge, settle } from "../test/bridge";
import { drawingPerTest } from "../test/dom";
import { memoryStorage, useStorage } from "../test/storage";
import { useAbout } from "../store/about";
import { isPlaceholderAddress } from "../lib/links";

// Addresses as the product's own will look: the page shows them.
vi.mock("../lib/links", async (original) => ({
  ...(await original<typeof import("../lib/links")>()),
  WEBSITE: "https://teska.app",
  SUPPORT_EMAIL: "support@teska.app",
  SUPPORT_MAILTO: "mailto:support@teska.app",
  EULA: "https://teska.app/eula",
  PRIVACY_POLICY: "https://teska.app/privacy",
}));

beforeEach(() => {
  useStorage(memoryStorage());
  useAbout.setState({ info: null });
});

const dom = drawingPerTest();

describe("the About page's links", () => {
  it("hands a left click on a link to the system and stays on the page, whatever the system answers", async () => {
    const opened: string[] = [];
    // A plain object rather than a recorded mock: a mock's record of the answer would handle the rejection itself.
    setEngineBridge(
      Object.assign(Object.create(scriptedBridge()), {
        openExternal: async (url: string) => {
          opened.push(url);
          throw new Error("no browser could be started");
        },
      }),
    );
    await act(async () => dom.root.render(<AboutPanel />));
    const links = [...dom.host.querySelectorAll("a")];
    expect(links.map((a) => [a.textContent, a.getAttribute("href")])).toEqual([
      ["teska.app", "https://teska.app"],
      ["Contact support", "mailto:support@teska.app"],
      ["End-user agreement", "https://teska.app/eula"],
      ["Privacy policy", "https://teska.app/privacy"],
    ]);
    expect(dom.host.querySelector("p.text-xs")?.textContent).toBe("End-user agreement · Privacy policy");
    const unhandled: unknown[] = [];
    const note = (reason: unknown) => unhandled.push(reason);
    process.on("unhandledRejection", note);
    const click = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 });
    await act(async () => links[1].dispatchEvent(click));
    await settle();
    await new Promise((r) => setTimeout(r, 20));
    process.off("unhandledRejection", note);
    expect(click.defaultPrevented).toBe(true);
    expect(opened).toEqual(["mailto:support@teska.app"]);
    expect(unhandled).toEqual([]);
  });
});

describe("an address that only holds a place", () => {
  it.each([
    ["https://teska.example.com", true],
    ["https://teska.example.com/eula", true],
    ["mailto:support@teska.example.com", true],
    ["https://example.org", true],
    ["https://docs.example", true],
    ["https://a.test/x", true],
    ["http://localhost:8080", true],
    ["", true],
    ["https://teska.app", false],
    ["mailto:support@teska.app", false],
    ["https://example.com.evil.net", false],
    ["https://myexample.com", false],
  ])("%j is a placeholder: %s", (address, placeholder) => {
    expect(isPlaceholderAddress(address)).toBe(placeholder);
  });
});
