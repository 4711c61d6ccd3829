import type { CSSProperties, InputHTMLAttributes } from "react";
import { cn } from "../../lib/utils";

export interface FaderProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "min" | "max" | "step" | "value" | "onChange" | "style"> {
  /** The level from 0 to 1; the fader shows it in whole percent. */
  level: number;
  /** Called with the new level from 0 to 1 on every move. */
  onLevel: (level: number) => void;
  /** The stage size: a thicker track and a larger figure. */
  stage?: boolean;
  /** The figure's width. */
  readoutClassName?: string;
}

/** A level fader and its figure in percent; `className` gives the track its width. */
export function Fader({ level, onLevel, stage = false, className, readoutClassName = "w-8", ...rest }: FaderProps) {
  const value = Math.round(level * 100);
  return (
    <>
      <input
        type="range"
        min={0}
        max={100}
        step={1}
        value={value}
        {...rest}
        onChange={(e) => onLevel(Number(e.target.value) / 100)}
        className={cn("fader", className, stage ? "[--track-h:8px]" : "[--track-h:6px]")}
        style={{ "--fill": `${value}%` } as CSSProperties}
      />
      <span className={cn("tabular", readoutClassName, "text-right", stage ? "text-base" : "text-xs")}>{value}</span>
    </>
  );
}
