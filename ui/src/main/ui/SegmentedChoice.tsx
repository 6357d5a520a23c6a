import { useRef } from "react";
import { cycleIndex } from "./dialogStack";

export interface SegmentedOption {
  value: string;
  label: string;
}

export interface SegmentedChoiceProps {
  options: SegmentedOption[];
  value: string;
  onChange: (value: string) => void;
  label: string;
}

export function SegmentedChoice({ options, value, onChange, label }: SegmentedChoiceProps) {
  const group = useRef<HTMLDivElement>(null);
  const onKeyDown = (e: React.KeyboardEvent) => {
    const backwards = e.key === "ArrowLeft" || e.key === "ArrowUp";
    const forwards = e.key === "ArrowRight" || e.key === "ArrowDown";
    if (!backwards && !forwards) return;
    e.preventDefault();
    const next = cycleIndex(
      options.findIndex((o) => o.value === value),
      options.length,
      backwards,
    );
    if (next === null) return;
    onChange(options[next].value);
    group.current?.querySelectorAll<HTMLElement>('[role="radio"]')[next]?.focus();
  };
  return (
    <div ref={group} className="segmented" role="radiogroup" aria-label={label} onKeyDown={onKeyDown}>
      {options.map((o) => {
        const checked = o.value === value;
        return (
          <button
            key={o.value}
            type="button"
            role="radio"
            aria-checked={checked}
            tabIndex={checked ? 0 : -1}
            className="segmented-option"
            onClick={() => onChange(o.value)}
          >
            {o.label}
          </button>
        );
      })}
    </div>
  );
}
