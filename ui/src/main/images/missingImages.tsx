// Images that memos link to but that are gone: the offer to take them back
// from the storage's backups, and the notice of images that came back with
// returned trash bundles.
import { createStore, type MissingImagesCheck, restoreMissingImages } from "../../shared";
import { currentStorageId, onStorageSwitch } from "../stores/connection";
import { showDanger, showNotice } from "../stores/status";
import { useStore } from "../stores/useStore";
import { Dialog } from "../ui/Dialog";
import { retryMissingImages } from "./imageStores";

export const missingImagesStore = createStore<{
  prompt: MissingImagesCheck | null;
  busy: boolean;
  /** the storage whose images the question counts */
  storage: string | null;
}>({
  prompt: null,
  busy: false,
  storage: null,
});

export function showMissingImages(check: MissingImagesCheck): void {
  if (check.count > 0) missingImagesStore.setState({ prompt: check, storage: currentStorageId() });
}

/** Told of a storage whose question was taken away unanswered, for its next connection to ask again. */
export const missingImagesHooks: { unanswered: (storageId: string) => void } = { unanswered: () => undefined };

// The count and the offer of its backups are that storage's alone: another
// storage connected takes the question away. Lost and found again, the same
// storage keeps it.
onStorageSwitch((id) => {
  const { prompt, storage } = missingImagesStore.getState();
  if (prompt === null || id === null || id === storage) return;
  missingImagesStore.setState({ prompt: null, storage: null });
  if (storage !== null) missingImagesHooks.unanswered(storage);
});

export function missingImagesText({ assetsMissing, count, hasBackup }: MissingImagesCheck): string {
  const first = assetsMissing
    ? `이미지 폴더(.assets)가 없습니다. 메모에 넣은 이미지 ${count}개를 표시할 수 없습니다.`
    : `메모에 넣은 이미지 ${count}개가 없습니다.`;
  const second = hasBackup
    ? "시스템 휴지통에 있는지 확인하거나, 최근 백업에서 없어진 이미지만 되살릴 수 있습니다. 메모는 바뀌지 않습니다."
    : "시스템 휴지통에 있는지 확인하세요.";
  return `${first} ${second}`;
}

export function restoredImagesNotice(restored: number, notFound: number): { text: string; tone: "normal" | "success" | "danger" } {
  if (notFound === 0) return { text: `백업에서 이미지 ${restored}개를 복원했습니다`, tone: restored > 0 ? "success" : "danger" };
  if (restored === 0) return { text: `백업에서 이미지를 찾지 못했습니다 · ${notFound}개는 백업에도 없습니다`, tone: "danger" };
  return { text: `백업에서 이미지 ${restored}개를 복원했습니다 · ${notFound}개는 백업에도 없습니다`, tone: "normal" };
}

export async function restoreImagesFromBackup(): Promise<void> {
  if (missingImagesStore.getState().busy) return;
  missingImagesStore.setState({ busy: true });
  try {
    const { restored, notFound } = await restoreMissingImages();
    missingImagesStore.setState({ prompt: null });
    if (restored > 0) retryMissingImages();
    showNotice(restoredImagesNotice(restored, notFound));
  } catch (error) {
    missingImagesStore.setState({ prompt: null });
    showDanger(error as { message: string });
  } finally {
    missingImagesStore.setState({ busy: false });
  }
}

export const returnedImagesNotice = (n: number) =>
  `정리된 이미지 ${n}개를 되돌렸습니다. 필요한 메모에 다시 붙여 넣으세요. 메모에 넣지 않은 이미지는 하루 뒤 다시 정리될 수 있습니다.`;

export function MissingImagesDialog() {
  const prompt = useStore(missingImagesStore, (s) => s.prompt);
  const busy = useStore(missingImagesStore, (s) => s.busy);
  if (!prompt) return null;
  const close = () => missingImagesStore.setState({ prompt: null });
  const closeButton = { label: "닫기", onClick: close };
  return (
    <Dialog
      title="이미지를 찾을 수 없습니다"
      primary={
        prompt.hasBackup
          ? { label: "백업에서 이미지 복원", disabled: busy, onClick: () => void restoreImagesFromBackup() }
          : closeButton
      }
      secondary={prompt.hasBackup ? closeButton : undefined}
      onDismiss={close}
    >
      <p>{missingImagesText(prompt)}</p>
    </Dialog>
  );
}
