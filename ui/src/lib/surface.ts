// The check that the page and the program agree on the commands between them: every command the
// page calls is one the program serves, under the same name and with the same argument keys. The
// page's side comes from the bridge's command map, the program's from its dispatcher's table as
// `teska --list-commands` prints it; neither is written out by hand for the check.

/** One command as the program lists it. */
export interface ProgramCommand {
  name: string;
  mode: "sync" | "async";
  args: string[];
}

/** The program's list, from the text `teska --list-commands` prints. Throws on anything else. */
export function readProgramList(text: string): ProgramCommand[] {
  const parsed: unknown = JSON.parse(text);
  const commands = (parsed as { commands?: unknown } | null)?.commands;
  if (!Array.isArray(commands)) throw new Error("the program's command list has no \"commands\" array");
  return commands.map((c, i) => {
    const ok =
      c && typeof c === "object" && typeof c.name === "string" && (c.mode === "sync" || c.mode === "async") &&
      Array.isArray(c.args) && c.args.every((a: unknown) => typeof a === "string");
    if (!ok) throw new Error(`the program's command list has a malformed entry at ${i}`);
    return { name: c.name, mode: c.mode, args: [...c.args] };
  });
}

const keys = (list: readonly string[]) => [...list].sort().join(", ") || "none";

/**
 * Every way the page's commands and the program's differ, one sentence each naming the command;
 * empty when they agree. Commands listed as not yet served may be missing from the program, but
 * only those, and only while they are missing.
 */
export function surfaceProblems(
  page: Readonly<Record<string, readonly string[]>>,
  program: readonly ProgramCommand[],
  notYetServed: Readonly<Record<string, string>>,
): string[] {
  const problems: string[] = [];
  const served = new Map(program.map((c) => [c.name, c]));
  for (const [name, sent] of Object.entries(page)) {
    const command = served.get(name);
    if (!command) {
      if (!Object.hasOwn(notYetServed, name)) problems.push(`the page calls ${name}, which the program does not serve`);
      continue;
    }
    if (Object.hasOwn(notYetServed, name)) {
      problems.push(`${name} is served by the program now: take it off the list of commands not yet served`);
    }
    const read = new Set(command.args);
    const unread = sent.filter((k) => !read.has(k));
    const unsent = command.args.filter((k) => !sent.includes(k));
    if (unread.length > 0 || unsent.length > 0) {
      problems.push(
        `${name}: the page sends ${keys(sent)} but the program reads ${keys(command.args)}` +
          (unread.length > 0 ? `; never read: ${keys(unread)}` : "") +
          (unsent.length > 0 ? `; never sent: ${keys(unsent)}` : ""),
      );
    }
  }
  for (const name of Object.keys(notYetServed)) {
    if (!Object.hasOwn(page, name)) problems.push(`${name} is listed as not yet served, but the page does not call it`);
  }
  return problems;
}

/** Every command a test shell answers must be one the program serves. */
export function unservedAnswers(answered: readonly string[], program: readonly ProgramCommand[]): string[] {
  const served = new Set(program.map((c) => c.name));
  return answered.filter((name) => !served.has(name));
}
