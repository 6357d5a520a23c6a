// The one frame of every modal question of the main page.
import { type ReactNode, useEffect, useId, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Button, type ButtonVariant } from "./Button";
import { cycleIndex, isTopDialog, onDialogStackChange, pushDialog, removeDialog } from "./dialogStack";

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

/**
 * The dialog's place on the stack, Escape for the topmost only (never while
 * an input method composes), Tab kept inside the box, and the focus taken on
 * mount and given back on unmount. Answers whether a later dialog covers
 * this one: questions asked while another is open stack up, and only the
 * newest shows.
 */
export function useDialogFrame(box: React.RefObject<HTMLElement | null>, onDismiss?: () => void): boolean {
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  const [covered, setCovered] = useState(false);

  useEffect(() => {
    const before = document.activeElement;
    const token = pushDialog();
    const stopWatching = onDialogStackChange(() => setCovered(!isTopDialog(token)));
    box.current?.focus();
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.isComposing || e.keyCode === 229) return;
      if (!isTopDialog(token) || inputLocked()) return;
      e.preventDefault();
      e.stopPropagation();
      dismiss.current?.();
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      stopWatching();
      removeDialog(token);
      if (before instanceof HTMLElement && before !== document.body && before.isConnected) before.focus();
    };
  }, [box]);

  // Back on top: the focus it gave away to the later dialog comes back.
  const wasCovered = useRef(false);
  useEffect(() => {
    if (wasCovered.current && !covered && !box.current?.contains(document.activeElement)) box.current?.focus();
    wasCovered.current = covered;
  }, [box, covered]);
  return covered;
}

/** The page is frozen while the storage is rewritten; the dialogs beneath wait. */
export function inputLocked(): boolean {
  return document.body.hasAttribute("data-input-locked");
}

export function onDialogTab(e: React.KeyboardEvent<HTMLElement>): void {
  if (e.key !== "Tab") return;
  e.preventDefault();
  const list = Array.from(e.currentTarget.querySelectorAll<HTMLElement>(FOCUSABLE));
  const next = cycleIndex(list.indexOf(document.activeElement as HTMLElement), list.length, e.shiftKey);
  if (next !== null) list[next].focus();
}

interface FrameProps {
  title: ReactNode;
  size?: "default" | "info";
  onDismiss?: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  className?: string;
}

/**
 * The modal box over the backdrop, with the frame's focus and key rules;
 * `children` draw the inside, labelled by the element with `titleId`.
 */
export function DialogShell({
  className,
  onDismiss,
  children,
}: {
  className: string;
  onDismiss?: () => void;
  children: (titleId: string) => ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const covered = useDialogFrame(box, onDismiss);
  return createPortal(
    <div className={covered ? "backdrop backdrop-covered" : "backdrop"}>
      <div
        ref={box}
        className={className}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onDialogTab}
      >
        {children(titleId)}
      </div>
    </div>,
    document.body,
  );
}

function DialogFrame({ title, size = "default", onDismiss, children, footer, className }: FrameProps) {
  return (
    <DialogShell
      className={`dialog${size === "info" ? " dialog-info" : ""}${className ? ` ${className}` : ""}`}
      onDismiss={onDismiss}
    >
      {(titleId) => (
        <>
          <div className="dialog-body">
            <h2 id={titleId} className="dialog-title">
              {title}
            </h2>
            <div className="dialog-content">{children}</div>
          </div>
          {footer !== undefined && <div className="dialog-footer">{footer}</div>}
        </>
      )}
    </DialogShell>
  );
}

export interface DialogButton {
  label: string;
  onClick: () => void;
  variant?: ButtonVariant;
  disabled?: boolean;
}

export interface DialogProps {
  title: ReactNode;
  children?: ReactNode;
  primary: DialogButton;
  secondary?: DialogButton;
  onDismiss?: () => void;
  size?: "default" | "info";
  className?: string;
}

export function Dialog({ title, children, primary, secondary, onDismiss, size, className }: DialogProps) {
  return (
    <DialogFrame
      title={title}
      size={size}
      onDismiss={onDismiss}
      className={className}
      footer={
        <>
          <Button variant={primary.variant ?? "primary"} disabled={primary.disabled} onClick={primary.onClick}>
            {primary.label}
          </Button>
          {secondary && (
            <Button variant={secondary.variant ?? "secondary"} disabled={secondary.disabled} onClick={secondary.onClick}>
              {secondary.label}
            </Button>
          )}
        </>
      }
    >
      {children}
    </DialogFrame>
  );
}

export interface FreeDialogProps {
  title: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  onDismiss?: () => void;
  size?: "default" | "info";
}

export function FreeDialog(props: FreeDialogProps) {
  return <DialogFrame {...props} />;
}
