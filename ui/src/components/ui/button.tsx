import { cloneElement, forwardRef, isValidElement, type ButtonHTMLAttributes, type ReactElement } from "react";
import { cn } from "../../lib/utils";

export type ButtonVariant = "default" | "playing" | "secondary" | "outline" | "ghost" | "danger";
export type ButtonSize = "default" | "sm" | "icon" | "stage";

const BASE =
  "inline-flex shrink-0 select-none items-center justify-center gap-2 whitespace-nowrap rounded-md font-medium " +
  "transition-[background-color,border-color,opacity,transform] active:translate-y-px " +
  "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background " +
  "disabled:pointer-events-none disabled:opacity-40 cursor-pointer";

// Colour already carries meaning here, so a press moves the button rather than recolouring it.
const VARIANTS: Record<ButtonVariant, string> = {
  default: "bg-primary text-primary-foreground hover:opacity-90",
  playing: "bg-playing text-background hover:opacity-90",
  secondary: "bg-secondary text-secondary-foreground hover:bg-muted",
  outline: "border border-border bg-transparent hover:border-muted-foreground/40 hover:bg-secondary",
  ghost: "bg-transparent hover:bg-secondary",
  danger: "border border-danger/50 bg-danger/12 text-danger hover:border-danger hover:bg-danger/20",
};

const SIZES: Record<ButtonSize, string> = {
  default: "h-9 px-4 text-sm [&_svg]:size-4",
  sm: "h-8 px-3 text-xs [&_svg]:size-3.5",
  icon: "size-9 p-0 [&_svg]:size-4",
  stage: "h-16 min-w-16 px-6 text-lg [&_svg]:size-7",
};

export function buttonClass(variant: ButtonVariant = "default", size: ButtonSize = "default", className?: string) {
  return cn(BASE, VARIANTS[variant], SIZES[size], className);
}

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** Render the given child element with the button's styling instead of a button element. */
  asChild?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "default", asChild = false, className, children, type, ...rest },
  ref,
) {
  const classes = buttonClass(variant, size, className);
  if (asChild && isValidElement(children)) {
    const child = children as ReactElement<{ className?: string }>;
    return cloneElement(child, { ...rest, className: cn(classes, child.props.className) } as never);
  }
  return (
    <button ref={ref} type={type ?? "button"} className={classes} {...rest}>
      {children}
    </button>
  );
});
