// A square button with an icon, its label as the tooltip, that leaves the
// focus where it is (the editor keeps its caret).
import type { ReactNode } from "react";

export interface IconButtonProps {
  label: string;
  className: string;
  tooltipPlace: "above" | "below";
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}

export function IconButton({ label, className, tooltipPlace, disabled, onClick, children }: IconButtonProps) {
  return (
    <button
      type="button"
      className={`icon-button ${className}`}
      aria-label={label}
      data-tooltip={label}
      data-tooltip-place={tooltipPlace}
      disabled={disabled}
      onMouseDown={(e) => e.preventDefault()}
      onClick={onClick}
    >
      {children}
    </button>
  );
}
