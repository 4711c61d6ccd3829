import { Fragment } from "react";

/**
 * Names that came from outside (file names, set and song names) joined by ", " inside a
 * sentence, each isolated: a right-to-left name, or one holding a direction override, must not
 * reorder the words around it.
 */
export function Names({ names }: { names: readonly string[] }) {
  return (
    <>
      {names.map((name, i) => (
        <Fragment key={i}>
          {i > 0 && ", "}
          <bdi>{name}</bdi>
        </Fragment>
      ))}
    </>
  );
}
