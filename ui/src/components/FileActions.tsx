// One attached file's row parts, shared by the song's audio and its stage screen: the mark that says
// whether the file is ready, and the verbs to choose, replace or remove it.
import { useState } from "react";
import { Circle, CircleCheck, CircleX, TriangleAlert } from "lucide-react";
import { Button } from "./ui/button";
import { cn } from "../lib/utils";

export type FileStatus = "ready" | "warn" | "bad" | "empty";

const STATUS: Record<FileStatus, { icon: typeof Circle; name: string; className: string }> = {
  ready: { icon: CircleCheck, name: "Ready", className: "text-playing" },
  warn: { icon: TriangleAlert, name: "May not look right", className: "text-paused" },
  bad: { icon: CircleX, name: "Missing", className: "text-danger" },
  empty: { icon: Circle, name: "None", className: "text-muted-foreground/50" },
};

export function StatusMark({ status }: { status: FileStatus }) {
  const { icon: Icon, name, className } = STATUS[status];
  return (
    <span role="img" aria-label={name} title={name} className={cn("flex shrink-0", className)}>
      <Icon aria-hidden className="size-4" />
    </span>
  );
}

/** The file verbs: "Choose…" without a file, "Replace…" and "Remove" with one, Remove asking first, in place. */
export function FileActions({
  what,
  song,
  has,
  question,
  onChoose,
  onRemove,
}: {
  what: string;
  song: string;
  has: boolean;
  question: string;
  onChoose: () => void;
  onRemove: () => void;
}) {
  const [asking, setAsking] = useState(false);
  if (asking) {
    return (
      <div role="group" aria-label={`Remove ${what} from ${song}?`} className="flex flex-wrap items-center gap-2 text-xs">
        <span>{question}</span>
        <Button
          variant="danger"
          size="sm"
          onClick={() => {
            setAsking(false);
            onRemove();
          }}
        >
          Remove
        </Button>
        <Button variant="ghost" size="sm" autoFocus onClick={() => setAsking(false)}>
          Cancel
        </Button>
      </div>
    );
  }
  if (!has) {
    return (
      <Button variant="outline" size="sm" aria-label={`Choose ${what} for ${song}`} onClick={onChoose}>
        Choose…
      </Button>
    );
  }
  return (
    <div className="flex shrink-0 items-center gap-1">
      <Button variant="outline" size="sm" aria-label={`Replace ${what} for ${song}`} onClick={onChoose}>
        Replace…
      </Button>
      <Button variant="ghost" size="sm" aria-label={`Remove ${what} from ${song}`} onClick={() => setAsking(true)}>
        Remove
      </Button>
    </div>
  );
}
