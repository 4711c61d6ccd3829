// The box every desktop application has: identity, version and where to go for help. The
// version is the packaged application's own, as the core answers it.
import { useEffect, type MouseEvent } from "react";
import { SetupSection } from "./SetupSection";
import { useAbout } from "../store/about";
import { engineBridge } from "../lib/ipc";
import { EULA, PRIVACY_POLICY, SUPPORT_MAILTO, WEBSITE, isPlaceholderAddress } from "../lib/links";

/** The web-view shell the program runs in, named before its version. */
export const SHELL_NAME = "WebKitGTK";

/**
 * A real link carrying its address, so copying it and a middle click still work; only a left
 * click is taken over and handed to the system's browser or mail program, so the application's
 * own window never navigates away from the front end. A link the system cannot open says nothing.
 */
function ExternalLink({ href, children, className }: { href: string; children: string; className?: string }) {
  const open = (e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault();
    engineBridge()
      .openExternal(href)
      .catch(() => {});
  };
  return (
    <a href={href} onClick={open} target="_blank" rel="noopener noreferrer" className={className ?? "text-foreground underline-offset-2 hover:underline"}>
      {children}
    </a>
  );
}

/**
 * Where to go for help: the product's website, its support, its legal pages. Only the addresses
 * that lead somewhere are shown; an address that only holds a place (see `isPlaceholderAddress`)
 * is left out, and with none left nothing is drawn under the version, not even the rule.
 */
function Links() {
  const shown = (address: string) => !isPlaceholderAddress(address);
  const legal = [
    shown(EULA) && (
      <ExternalLink key="eula" href={EULA} className="hover:underline">
        End-user agreement
      </ExternalLink>
    ),
    shown(PRIVACY_POLICY) && (
      <ExternalLink key="privacy" href={PRIVACY_POLICY} className="hover:underline">
        Privacy policy
      </ExternalLink>
    ),
  ].filter(Boolean);
  if (!shown(WEBSITE) && !shown(SUPPORT_MAILTO) && legal.length === 0) return null;
  return (
    <div className="flex flex-col gap-1 border-t border-border pt-3 text-sm">
      {shown(WEBSITE) && <ExternalLink href={WEBSITE}>{WEBSITE.replace(/^https?:\/\//, "")}</ExternalLink>}
      {shown(SUPPORT_MAILTO) && <ExternalLink href={SUPPORT_MAILTO}>Contact support</ExternalLink>}
      {legal.length > 0 && (
        <p className="text-xs text-muted-foreground">{legal.flatMap((link, i) => (i === 0 ? [link] : [" · ", link]))}</p>
      )}
    </div>
  );
}

export function AboutPanel() {
  const info = useAbout((s) => s.info);
  // Read every time the page is drawn: each time it is chosen, or the dialog opens on it.
  useEffect(() => {
    void useAbout.getState().refresh();
  }, []);

  return (
    <SetupSection title="About" summary={<span className="text-muted-foreground">{info ? `v${info.version}` : "…"}</span>}>
      <div className="flex items-center gap-3">
        <img src="/favicon.svg" alt="" aria-hidden className="size-9" />
        <div className="flex min-w-0 flex-col">
          <span className="text-sm font-semibold tracking-[0.2em]">TESKA</span>
          <span className="truncate text-xs text-muted-foreground">Backing tracks for live performance</span>
        </div>
      </div>
      <dl className="grid grid-cols-[auto_1fr] gap-x-6 gap-y-1 text-sm">
        <dt className="text-muted-foreground">Version</dt>
        <dd className="tabular text-foreground">{info ? info.version : "—"}</dd>
        <dt className="text-muted-foreground">Runtime</dt>
        <dd className="text-foreground">
          {SHELL_NAME} {info ? info.shellVersion : "—"}
        </dd>
      </dl>
      <Links />
    </SetupSection>
  );
}
