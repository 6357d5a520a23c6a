// Images from the picker, from pasted data and from dropped files, in the
// order the user gave them, each into the memo it was meant for.
import { importImage, importImageData, pickImageFiles } from "../../shared";
import { insertTarget } from "../session/memoStore";
import { showDanger } from "../stores/status";
import { confirmImageSize } from "./imageStores";
import { type ImageAttrs, insertImagesForKey } from "./insertImages";

let picking = false;
let chain: Promise<void> = Promise.resolve();

export function isPicking(): boolean {
  return picking;
}

/** The image button: chosen files, imported one after another. */
export async function pickAndInsertImages(): Promise<void> {
  if (picking) return;
  const target = insertTarget();
  if (!target) return;
  picking = true;
  try {
    let picked;
    try {
      picked = await pickImageFiles();
    } catch (error) {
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
    insertImagesForKey(target.key, images);
  } finally {
    picking = false;
  }
}

/** Pasted or dropped image files, queued behind the ones before them. */
export function importImageFiles(files: readonly File[]): Promise<void> {
  const target = insertTarget();
  if (!target || files.length === 0) return chain;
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
    insertImagesForKey(target.key, images);
  };
  chain = chain.then(work, work);
  return chain;
}

/** For tests: nothing running. */
export function resetImageImports(): void {
  picking = false;
  chain = Promise.resolve();
}
