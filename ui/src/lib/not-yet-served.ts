// The commands the page calls that the program does not serve yet, each with the work that brings
// it. This is the one place they are listed. The check of the page's commands against the
// program's own table (`teska --list-commands`) passes over these and fails for every other
// command the program lacks; it also fails for a command listed here once the program serves it,
// so a landing command must leave this list, and the list only shrinks.
export const NOT_YET_SERVED: Readonly<Record<string, string>> = {};
