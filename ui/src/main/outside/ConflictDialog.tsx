// The question when another program changed the open memo while it had
// unsaved text. It cannot be dismissed: one side must be chosen.
import { displayStem } from "../interrupted/interruptedSaves";
import { useStore } from "../stores/useStore";
import { Dialog } from "../ui/Dialog";
import { conflictStore, keepMine, loadTheirs } from "./outsideChanges";

export function ConflictDialog() {
  const conflict = useStore(conflictStore, (s) => s.conflict);
  const busy = useStore(conflictStore, (s) => s.busy);
  if (!conflict) return null;
  return (
    <Dialog
      title="다른 프로그램에서 이 메모가 바뀌었습니다"
      primary={{ label: "내 내용 유지", disabled: busy, onClick: () => void keepMine() }}
      secondary={{ label: "바뀐 내용 불러오기", disabled: busy, onClick: () => void loadTheirs() }}
    >
      <p>고르지 않은 쪽은 &apos;{displayStem(conflict.path)} (충돌 사본).md&apos;로 남습니다.</p>
    </Dialog>
  );
}
