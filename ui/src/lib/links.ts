// The About page's four addresses: the only external addresses the program opens. The shell's
// link opener allows exactly these, so the two lists must stay the same.
export const WEBSITE = "https://teska.example.com";
export const SUPPORT_EMAIL = "support@teska.example.com";
export const SUPPORT_MAILTO = `mailto:${SUPPORT_EMAIL}`;
export const EULA = "https://teska.example.com/eula";
export const PRIVACY_POLICY = "https://teska.example.com/privacy";
