// Images from the picker, from pasted data and from dropped files, in the
// order the user gave them, each into the memo it was meant for.
import { createStore, importImage, importImageData, pickImageFiles } from "../../shared";
import { insertTarget } from "../session/memoStore";
import { showDanger } from "../stores/status";
import { abandonAsk, askPlace } from "./imagePlaces";
import { confirmImageSize } from "./imageStores";
import { type ImageAttrs, insertImagesForKey } from "./insertImages";

// The picker is open (one at a time), and the pasted or dropped images that
// the next ones wait behind.
const imports = createStore<{ picking: boolean; chain: Promise<void> }>({ picking: false, chain: Promise.resolve() });

export function isPicking(): boolean {
  return imports.getState().picking;
}

/** The image button: chosen files, imported one after another. */
export async function pickAndInsertImages(): Promise<void> {
  if (isPicking()) return;
  const target = insertTarget();
  if (!target) return;
  const ask = askPlace(target.key);
  imports.setState({ picking: true });
  try {
    let picked;
    try {
      picked = await pickImageFiles();
    } catch (error) {
      abandonAsk(ask);
      showDanger(error as { message: string });
      return;
    }
    const images: ImageAttrs[] = [];
    for (const file of picked) {
      if (!(await confirmImageSize(file.size))) continue;
      try {
        const imported = await importImage(target.folder, file.path);
        images.push({ alt: "", src: imported.link });
      } catch (error) {
        showDanger(error as { message: string });
      }
    }
    insertImagesForKey(target.key, images, ask);
  } finally {
    imports.setState({ picking: false });
  }
}

/** Pasted or dropped image files, queued behind the ones before them. */
export function importImageFiles(files: readonly File[]): Promise<void> {
  const target = insertTarget();
  const { chain } = imports.getState();
  if (!target || files.length === 0) return chain;
  const ask = askPlace(target.key);
  const work = async () => {
    const images: ImageAttrs[] = [];
    for (const file of files) {
      if (!(await confirmImageSize(file.size))) continue;
      try {
        const bytes = await file.arrayBuffer();
        const imported = await importImageData(target.folder, bytes);
        images.push({ alt: "", src: imported.link });
      } catch (error) {
        showDanger(error as { message: string });
      }
    }
    insertImagesForKey(target.key, images, ask);
  };
  const next = chain.then(work, work);
  imports.setState({ chain: next });
  return next;
}
