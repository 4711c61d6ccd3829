// A region of the window that a fault can take down alone. When drawing what it holds throws
// (an answer of a shape nobody foresaw, a bug in one view), the region shows what went wrong in
// its place and the rest of the window, above all the transport controls, Panic and the mode
// switch, which are never inside a region, stays drawn and working. It is drawn again when the
// data it was drawn from changes (`retry`).
import { Component, type ReactNode } from "react";
import { TriangleAlert } from "lucide-react";
import { engineBridge } from "../lib/ipc";
import { cn, failureText } from "../lib/utils";
import type { Mode } from "../types/contracts";

interface Props {
  /** What the region is, for the message: "The set", "The status bar". */
  name: string;
  /** A value that changes when what the region draws from changes; a new one draws it again. */
  retry?: unknown;
  className?: string;
  children: ReactNode;
}

interface State {
  fault: string | null;
}

export class RegionBoundary extends Component<Props, State> {
  state: State = { fault: null };

  static getDerivedStateFromError(error: unknown): State {
    return { fault: failureText(error) };
  }

  componentDidCatch(error: unknown) {
    console.error(`${this.props.name} could not be drawn`, error);
  }

  componentDidUpdate(previous: Props) {
    if (this.state.fault !== null && !Object.is(previous.retry, this.props.retry)) this.setState({ fault: null });
  }

  render() {
    if (this.state.fault === null) return this.props.children;
    return (
      <div role="alert" data-testid="region-fault" className={cn("min-w-0 truncate px-4 py-2 text-sm text-danger", this.props.className)}>
        {this.props.name} could not be drawn: {this.state.fault}
      </div>
    );
  }
}

/**
 * The last stand: the whole view failed to draw. The window still offers Panic and the way
 * between the modes, each speaking to the core directly, so no fault of the page can leave a
 * musician without a way to stop the sound.
 */
export class WindowBoundary extends Component<{ mode: Mode; retry?: unknown; children: ReactNode }, State> {
  state: State = { fault: null };

  static getDerivedStateFromError(error: unknown): State {
    return { fault: failureText(error) };
  }

  componentDidCatch(error: unknown) {
    console.error("the window could not be drawn", error);
  }

  componentDidUpdate(previous: { retry?: unknown }) {
    if (this.state.fault !== null && !Object.is(previous.retry, this.props.retry)) this.setState({ fault: null });
  }

  render() {
    if (this.state.fault === null) return this.props.children;
    const other: Mode = this.props.mode === "show" ? "backstage" : "show";
    return (
      <div className="flex h-full flex-col items-center justify-center gap-6 p-8 text-center">
        <p role="alert" className="text-lg text-danger">
          The window could not be drawn: {this.state.fault}
        </p>
        <div className="flex items-center gap-4">
          <button
            type="button"
            aria-label="Panic"
            title="Silence everything"
            className="inline-flex h-16 min-w-16 items-center gap-2 rounded-md border border-danger/50 bg-danger/12 px-6 text-lg text-danger"
            onClick={() => void engineBridge().dispatch({ type: "Panic" }).catch(() => {})}
          >
            <TriangleAlert aria-hidden className="size-7" />
            PANIC
          </button>
          <button
            type="button"
            className="h-11 rounded-md border border-border px-4"
            onClick={() => void engineBridge().setMode(other).catch(() => {})}
          >
            {other === "show" ? "Show" : "Back to Backstage"}
          </button>
        </div>
      </div>
    );
  }
}
