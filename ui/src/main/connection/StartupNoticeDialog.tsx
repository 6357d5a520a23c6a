import { useStore } from "../stores/useStore";
import { Dialog } from "../ui/Dialog";
import { dropFirstOpenFlag, startupNoticeQueue } from "./openFlags";

export function StartupNoticeDialog() {
  const first = useStore(startupNoticeQueue, (s) => s.items[0] ?? null);
  if (!first) return null;
  return (
    <Dialog title={first.title} primary={{ label: "확인", onClick: dropFirstOpenFlag }} onDismiss={dropFirstOpenFlag}>
      <p>{first.body}</p>
    </Dialog>
  );
}
