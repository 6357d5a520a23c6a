// Opening a memo as a sticky note, from its menu or the editor area's button.
import { createStore, pinSticky } from "../../shared";
import { memoStore } from "../session/memoStore";
import { currentEditor } from "../session/memoOps";
import { flushAll } from "../session/saveLayer";
import { showDanger, showNotice } from "../stores/status";
import { useStore } from "../stores/useStore";
import { Dialog } from "../ui/Dialog";
import { IconButton } from "../ui/IconButton";
import { StickyIcon } from "../ui/icons";

export const STICKY_LIMIT_NOTICE = "스티커는 10개까지 붙일 수 있습니다. 열려 있는 스티커 메모를 하나 닫은 후 다시 시도해 주세요";
export const OPEN_AS_STICKY = "스티커 메모로 열기";

export const stickyLimitStore = createStore<{ open: boolean }>({ open: false });

export async function openAsSticky(path: string): Promise<void> {
  try {
    await flushAll();
    const answer = await pinSticky(path);
    if (answer === "limit") {
      showNotice({ text: STICKY_LIMIT_NOTICE });
      stickyLimitStore.setState({ open: true });
    }
  } catch (error) {
    showDanger(error as { message: string });
  }
}

export function StickyLimitDialog() {
  const open = useStore(stickyLimitStore, (s) => s.open);
  if (!open) return null;
  const close = () => stickyLimitStore.setState({ open: false });
  return (
    <Dialog title="스티커는 10개까지 붙일 수 있습니다" primary={{ label: "확인", onClick: close }} onDismiss={close}>
      <p>열려 있는 스티커 메모를 하나 닫은 후 다시 시도해 주세요.</p>
    </Dialog>
  );
}

export function StickyButton() {
  const enabled = useStore(
    memoStore,
    (s) => s.openPath !== null && s.draft === null && s.lines !== null && s.unreadableMessage === null,
  );
  return (
    <IconButton
      label={OPEN_AS_STICKY}
      className="editor-sticky-button"
      tooltipPlace="below"
      disabled={!enabled}
      onClick={() => {
        const open = currentEditor();
        if (open) void openAsSticky(open.path);
      }}
    >
      <StickyIcon />
    </IconButton>
  );
}
