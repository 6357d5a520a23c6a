// The jobs that run, one after another, whenever a storage becomes the
// connected one, and the jobs of each new day. Every step handles its own
// failure, so the chain always runs to its end. Commands that this build's
// back end does not offer yet answer "not found"; such a step has nothing to
// do and says nothing.

import {
  alignMemoNames,
  checkMissingImages,
  createStore,
  dailyImageCleanup,
  emptyExpiredTrash,
  findDeepFolders,
  findInterruptedSaves,
  type InterruptedSave,
  type MissingImagesCheck,
  processReturnedBundles,
  type ReturnedBundles,
} from "../../shared";
import { askInterruptedSaves } from "../interrupted/interruptedSaves";
import { currentStorageId } from "../stores/connection";
import { runDayJobs } from "../session/dayJobs";
import { showDanger, showNotice } from "../stores/status";
import { loadTreeForStorage, showDeepFolderPrompt } from "../tree/treeStore";

type Failure = { code?: string; message: string; detail?: string };

/** The shell's answer for a command it does not know. */
export function isMissingCommand(error: unknown): boolean {
  const e = error as Failure;
  return e?.code === "UNKNOWN" && /^Command \S+ not found/.test(e.detail ?? "");
}

function reportUnlessMissing(error: unknown): void {
  if (!isMissingCommand(error)) showDanger(error as Failure);
}

// The search for interrupted saves that a chain started before this one
// still waits for, and the storages already asked about deep folders and
// missing images (once each while the page runs).
const chainStore = createStore<{
  interruptedRun: Promise<InterruptedSave[]> | null;
  deepFoldersAsked: ReadonlySet<string>;
  missingImagesAsked: ReadonlySet<string>;
}>({ interruptedRun: null, deepFoldersAsked: new Set(), missingImagesAsked: new Set() });

function findInterruptedOnce(): Promise<InterruptedSave[]> {
  const running = chainStore.getState().interruptedRun;
  if (running) return running;
  const run = findInterruptedSaves().finally(() => {
    if (chainStore.getState().interruptedRun === run) chainStore.setState({ interruptedRun: null });
  });
  chainStore.setState({ interruptedRun: run });
  return run;
}

/** Says whether `storageId` is new to `which`, and remembers it. */
function firstAsk(which: "deepFoldersAsked" | "missingImagesAsked", storageId: string): boolean {
  const asked = chainStore.getState()[which];
  if (asked.has(storageId)) return false;
  chainStore.setState({ [which]: new Set(asked).add(storageId) });
  return true;
}

/** Hooks for the areas that report returned bundles, expired trash and missing images. */
export const chainHooks: {
  returnedBundles: (result: ReturnedBundles) => void;
  expiredTrashEmptied: (count: number) => void;
  missingImages: (check: MissingImagesCheck) => void;
} = {
  returnedBundles: () => undefined,
  expiredTrashEmptied: () => undefined,
  missingImages: () => undefined,
};

export async function runStorageChain(storageId: string): Promise<void> {
  // Each step is for this storage only: once another is connected, its own
  // chain runs and this one stops before its next command.
  const stillHere = () => currentStorageId() === storageId;
  try {
    const items = await findInterruptedOnce();
    if (items.length > 0 && stillHere()) await askInterruptedSaves(items);
  } catch (error) {
    reportUnlessMissing(error);
  }
  if (!stillHere()) return;
  try {
    await alignMemoNames();
  } catch (error) {
    reportUnlessMissing(error);
  }
  if (!stillHere()) return;
  try {
    const returned = await processReturnedBundles();
    if (returned.items.length > 0 || returned.images > 0) chainHooks.returnedBundles(returned);
  } catch {
    // reported by nobody: nothing came back
  }
  if (!stillHere()) return;
  await loadTreeForStorage();
  if (!stillHere()) return;
  if (firstAsk("deepFoldersAsked", storageId)) {
    try {
      const deep = await findDeepFolders();
      if (deep.length > 0) showDeepFolderPrompt(deep.length);
    } catch (error) {
      reportUnlessMissing(error);
    }
  }
  if (!stillHere()) return;
  try {
    const emptied = await emptyExpiredTrash();
    if (emptied.emptied > 0) chainHooks.expiredTrashEmptied(emptied.emptied);
  } catch {
    // the next start tries again
  }
  if (!stillHere()) return;
  if (firstAsk("missingImagesAsked", storageId)) {
    try {
      const check = await checkMissingImages();
      if (check.count > 0) chainHooks.missingImages(check);
    } catch {
      // nothing to offer
    }
  }
  if (!stillHere()) return;
  await runDayJobs();
}

/** The daily image clean-up, the first of the day jobs. */
export async function imageCleanupJob(): Promise<void> {
  try {
    const result = await dailyImageCleanup();
    if (result.ran && result.cleaned > 0) showNotice({ text: `사용하지 않는 이미지 ${result.cleaned}개를 정리했습니다` });
  } catch {
    // tried again on the next day
  }
}
