// The About page's four addresses: the only external addresses the program opens. The shell's
// link opener allows exactly these, so the two lists must stay the same.
export const WEBSITE = "https://teska.example.com";
export const SUPPORT_EMAIL = "support@teska.example.com";
export const SUPPORT_MAILTO = `mailto:${SUPPORT_EMAIL}`;
export const EULA = "https://teska.example.com/eula";
export const PRIVACY_POLICY = "https://teska.example.com/privacy";

/**
 * Whether an address only holds a place: one under the names reserved for documentation and
 * tests (example.com, example.net, example.org and the .example, .test, .invalid and .localhost
 * names), which lead nowhere. Such an address is never shown to the musician: until the product has
 * its own addresses, the About page shows no link at all rather than one that goes nowhere.
 */
export function isPlaceholderAddress(address: string): boolean {
  const host = (address.startsWith("mailto:") ? address.slice(address.lastIndexOf("@") + 1) : address.replace(/^[a-z]+:\/\//i, "").split(/[/?#:]/)[0]).toLowerCase();
  const reserved = ["example.com", "example.net", "example.org", "example", "test", "invalid", "localhost"];
  return host === "" || reserved.some((name) => host === name || host.endsWith(`.${name}`));
}
