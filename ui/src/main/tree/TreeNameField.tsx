// The name field that takes a row's place while a folder is created or an
// item renamed.
import { useEffect, useRef, useState } from "react";
import { FolderIcon, MemoIcon } from "../ui/icons";
import { rowIndent } from "./rowIndent";

export interface TreeNameFieldProps {
  kind: "folder" | "memo";
  level: number;
  label: string;
  initialName: string;
  /** answers an error text, or nothing when the field is done */
  onSubmit: (name: string) => Promise<string | void>;
  onCancel: () => void;
}

export function TreeNameField({ kind, level, label, initialName, onSubmit, onCancel }: TreeNameFieldProps) {
  const input = useRef<HTMLInputElement>(null);
  const [name, setName] = useState(initialName);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const done = useRef(false);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);

  const submit = async (how: "enter" | "blur") => {
    if (running.current || done.current) return;
    running.current = true;
    const answer = await onSubmit(input.current?.value ?? name);
    running.current = false;
    if (typeof answer !== "string") {
      done.current = true;
      return;
    }
    if (how === "blur") {
      done.current = true;
      onCancel();
      return;
    }
    setError(answer);
    input.current?.select();
  };

  const cancel = () => {
    if (done.current) return;
    done.current = true;
    onCancel();
  };

  return (
    <div className="tree-row tree-name-row" style={rowIndent(level)}>
      <span className="tree-slot" />
      <span className="tree-slot tree-icon">{kind === "folder" ? <FolderIcon /> : <MemoIcon />}</span>
      <div className="tree-name-box">
        <input
          ref={input}
          className="tree-name-input"
          aria-label={label}
          aria-invalid={error !== null}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing || e.keyCode === 229) return;
            if (e.key === "Enter") {
              e.preventDefault();
              void submit("enter");
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              cancel();
            }
          }}
          onBlur={() => {
            // Focus that leaves with the window (another program) is not a choice.
            if (document.hasFocus()) void submit("blur");
          }}
        />
        {error !== null && (
          <div className="tree-name-error" role="alert">
            {error}
          </div>
        )}
      </div>
    </div>
  );
}
