// Saves that were cut off (the app stopped while writing): the user recovers
// or drops each before the storage's tree is loaded.
import { createStore, type InterruptedSave, resolveInterruptedSave } from "../../shared";
import { currentStorageId, onStorageSwitch } from "../stores/connection";
import { showDanger } from "../stores/status";
import { useStore } from "../stores/useStore";
import { Dialog } from "../ui/Dialog";

export const interruptedStore = createStore<{ items: InterruptedSave[]; busy: boolean }>({ items: [], busy: false });

// How the open question ends for those who wait on it, and the storage the
// items were found in: answers go only to it.
const question = createStore<{ settle: (() => void) | null; askedFor: string | null }>({ settle: null, askedFor: null });

function settleQuestion(): void {
  const done = question.getState().settle;
  question.setState({ settle: null });
  done?.();
}

/** Asks about every item; settles when the last one is answered, or when another storage is connected. */
export function askInterruptedSaves(items: InterruptedSave[]): Promise<void> {
  question.setState({ askedFor: currentStorageId() });
  interruptedStore.setState({ items: [...items], busy: false });
  if (items.length === 0) return Promise.resolve();
  return new Promise((resolve) => {
    const before = question.getState().settle;
    question.setState({
      settle: () => {
        before?.();
        resolve();
      },
    });
  });
}

export async function answerInterrupted(recover: boolean): Promise<void> {
  const { items, busy } = interruptedStore.getState();
  if (busy || items.length === 0) return;
  const storage = question.getState().askedFor;
  interruptedStore.setState({ busy: true });
  try {
    if (currentStorageId() !== storage) return;
    await resolveInterruptedSave(items[0].path, recover);
  } catch (error) {
    showDanger(error as { message: string });
  }
  if (currentStorageId() !== storage) return;
  const rest = interruptedStore.getState().items.slice(1);
  interruptedStore.setState({ items: rest, busy: false });
  if (rest.length === 0) settleQuestion();
}

// The question is about one storage's files: another storage ends it.
onStorageSwitch((id) => {
  const { askedFor } = question.getState();
  if (askedFor === null || id === askedFor) return;
  question.setState({ askedFor: null });
  interruptedStore.setState({ items: [], busy: false });
  settleQuestion();
});

/** A memo's name in a question: its last path segment without ".md". */
export function displayStem(path: string): string {
  const cut = path.lastIndexOf("/");
  return path.slice(cut + 1).replace(/\.md$/i, "");
}

/** "M/D HH:MM" in local time. */
export function shortLocalTime(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function InterruptedSaveDialog() {
  const first = useStore(interruptedStore, (s) => s.items[0] ?? null);
  const busy = useStore(interruptedStore, (s) => s.busy);
  if (!first) return null;
  return (
    <Dialog
      title="저장이 중단된 메모가 있습니다"
      primary={{ label: "복구", disabled: busy, onClick: () => void answerInterrupted(true) }}
      secondary={{ label: "버리기", disabled: busy, onClick: () => void answerInterrupted(false) }}
    >
      <p>
        &apos;{displayStem(first.path)}&apos; — 마지막으로 입력한 내용({shortLocalTime(first.savedAtMs)})으로 복구할까요?
      </p>
    </Dialog>
  );
}
