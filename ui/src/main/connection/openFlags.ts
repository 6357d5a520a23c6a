// What the back end repaired while it opened a storage: a notice in the
// status line for each, and a dialog for each, one after another.
import { createStore, type OpenedStorage } from "../../shared";
import { showNotice } from "../stores/status";

export interface OpenFlagItem {
  notice: string;
  title: string;
  body: string;
}

export const startupNoticeQueue = createStore<{ items: OpenFlagItem[] }>({ items: [] });

export function openFlagItems(answer: OpenedStorage): OpenFlagItem[] {
  const items: OpenFlagItem[] = [];
  if (answer.recovered) {
    items.push({
      notice: "중단된 복원을 되돌렸습니다",
      title: "복원이 중단되었습니다",
      body: "지난번 백업 복원이 끝나기 전에 앱이 종료되어 복원 전 상태로 되돌렸습니다.",
    });
  }
  if (answer.relocatedFrom) {
    items.push({
      notice: `저장 폴더 위치가 바뀌어 ${answer.path}로 연결했습니다`,
      title: "저장 폴더 위치가 바뀌었습니다",
      body: `드라이브 연결 위치가 바뀌어(${answer.relocatedFrom} → ${answer.path}) 같은 저장소를 찾아 연결했습니다.`,
    });
  }
  if (answer.duplicateOf) {
    items.push({
      notice: "다른 저장소와 같은 정보 파일이 있어 새로 만들었습니다",
      title: "저장소 정보 파일을 새로 만들었습니다",
      body: `이 폴더(${answer.path})에 다른 저장소(${answer.duplicateOf})와 같은 정보 파일이 있어, 별개 저장소로 새로 만들었습니다. 메모는 그대로입니다.`,
    });
  }
  if (answer.regenerated) {
    items.push({
      notice: "저장소 정보 파일을 다시 만들었습니다",
      title: "저장소 정보 파일을 다시 만들었습니다",
      body: "저장 폴더에 저장소 정보 파일(.vellox-storage)이 없어 다시 만들었습니다. 메모는 그대로입니다.",
    });
  }
  return items;
}

const sameItem = (a: OpenFlagItem, b: OpenFlagItem) => a.title === b.title && a.body === b.body;

/**
 * The first item's notice is the one left in the status line. A storage
 * connected again before its dialogs were read (lost for a moment and found
 * again) tells of the same repair once.
 */
export function showOpenFlags(answer: OpenedStorage): void {
  const items = openFlagItems(answer);
  if (items.length === 0) return;
  for (let i = items.length - 1; i >= 0; i--) showNotice({ text: items[i].notice });
  const queued = startupNoticeQueue.getState().items;
  const fresh = items.filter((item) => !queued.some((q) => sameItem(q, item)));
  if (fresh.length > 0) startupNoticeQueue.setState({ items: [...queued, ...fresh] });
}

export function dropFirstOpenFlag(): void {
  startupNoticeQueue.setState({ items: startupNoticeQueue.getState().items.slice(1) });
}
