// What the image features of the page share: the large-image question, the
// viewer's name and the image blocks waiting to load again.
import { createStore } from "../../shared";

export const MISSING_IMAGE_TEXT = "이미지를 찾을 수 없습니다";

/** Images up to this size go in without a question. */
export const LARGE_IMAGE_BYTES = 20 * 1024 * 1024;

/** Megabytes: whole from 100 up, one decimal below, in the shortest form. */
export function sizeText(bytes: number): string {
  const mb = bytes / 1_048_576;
  const rounded = mb >= 100 ? Math.round(mb) : Math.round(mb * 10) / 10;
  return `${String(rounded)}MB`;
}

interface ConfirmState {
  sizeText: string | null;
  resolve: ((yes: boolean) => void) | null;
}

export const largeImageStore = createStore<ConfirmState>({ sizeText: null, resolve: null });

/** Asks whether a large image goes in; a question still open is answered no first. */
export function askLargeImage(text: string): Promise<boolean> {
  answerLargeImage(false);
  return new Promise((resolve) => largeImageStore.setState({ sizeText: text, resolve }));
}

export function answerLargeImage(yes: boolean): void {
  const { resolve } = largeImageStore.getState();
  if (!resolve) return;
  largeImageStore.setState({ sizeText: null, resolve: null });
  resolve(yes);
}

/** True at once for an image up to the limit, else the user's answer. */
export function confirmImageSize(bytes: number): Promise<boolean> {
  if (bytes <= LARGE_IMAGE_BYTES) return Promise.resolve(true);
  return askLargeImage(sizeText(bytes));
}

export const viewerStore = createStore<{ name: string | null }>({ name: null });

export const openViewer = (name: string) => viewerStore.setState({ name });
export const closeViewer = () => viewerStore.setState({ name: null });

// How each image block shown as missing loads again.
const retryStore = createStore<{ retries: ReadonlySet<() => void> }>({ retries: new Set() });

/** Registers a block's way of loading again; returns its removal. */
export function addImageRetry(retry: () => void): () => void {
  retryStore.setState({ retries: new Set(retryStore.getState().retries).add(retry) });
  return () => {
    const retries = new Set(retryStore.getState().retries);
    retries.delete(retry);
    retryStore.setState({ retries });
  };
}

/** Every image block shown as missing tries to load again. */
export function retryMissingImages(): void {
  for (const retry of retryStore.getState().retries) retry();
}
