export function programListText(): string;
export function programCommandNames(): string[];
export function fakeShellScripted(): string[];
