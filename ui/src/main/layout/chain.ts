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
import { afterNextPaint } from "../ui/afterPaint";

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
// still waits for; the storages already asked about deep folders and
// missing images (once each while the page runs); which run is the newest:
// the page starts one for every connection, the same storage's again after
// it was lost for a moment too; and how many runs have come to their end.
const chainStore = createStore<{
  interruptedRun: Promise<InterruptedSave[]> | null;
  deepFoldersAsked: ReadonlySet<string>;
  missingImagesAsked: ReadonlySet<string>;
  latestRun: number;
  endedRuns: number;
}>({ interruptedRun: null, deepFoldersAsked: new Set(), missingImagesAsked: new Set(), latestRun: 0, endedRuns: 0 });

/**
 * True once a chain has run and every chain started so far has come to its
 * end (its day jobs included, or stopped for a newer one): the page has
 * nothing left of a connection's start to do.
 */
export function storageChainsSettled(): boolean {
  const { latestRun, endedRuns } = chainStore.getState();
  return latestRun > 0 && endedRuns === latestRun;
}

type AskedSet = "deepFoldersAsked" | "missingImagesAsked";

function findInterruptedOnce(): Promise<InterruptedSave[]> {
  const running = chainStore.getState().interruptedRun;
  if (running) return running;
  const run = findInterruptedSaves().finally(() => {
    if (chainStore.getState().interruptedRun === run) chainStore.setState({ interruptedRun: null });
  });
  chainStore.setState({ interruptedRun: run });
  return run;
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

/**
 * A question of the start, once a storage: it counts as asked only once it
 * was put on the page of the connection that looked for it. A look-up that
 * failed or that answered after the page left that connection (the storage
 * lost for a moment and connected again) leaves it to the next connection.
 */
async function askOnce<T>(
  which: AskedSet,
  storageId: string,
  stillHere: () => boolean,
  lookUp: () => Promise<T>,
  ask: (found: T) => void,
  onFailure: (error: unknown) => void,
): Promise<void> {
  const asked = () => chainStore.getState()[which];
  if (asked().has(storageId)) return;
  let found: T;
  try {
    found = await lookUp();
  } catch (error) {
    if (stillHere()) onFailure(error);
    return;
  }
  if (!stillHere() || asked().has(storageId)) return;
  chainStore.setState({ [which]: new Set(asked()).add(storageId) });
  ask(found);
}

export async function runStorageChain(storageId: string): Promise<void> {
  // Each step is for this connection only: once another storage is
  // connected, or this one again, the newer chain runs and this one stops
  // before its next command.
  const run = chainStore.getState().latestRun + 1;
  chainStore.setState({ latestRun: run });
  try {
    await runChainSteps(storageId, run);
  } finally {
    chainStore.setState({ endedRuns: chainStore.getState().endedRuns + 1 });
  }
}

async function runChainSteps(storageId: string, run: number): Promise<void> {
  const stillHere = () => run === chainStore.getState().latestRun && currentStorageId() === storageId;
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
  // The start's questions can wait for the storage's first sight.
  await afterNextPaint();
  if (!stillHere()) return;
  await askOnce(
    "deepFoldersAsked",
    storageId,
    stillHere,
    findDeepFolders,
    (deep) => {
      if (deep.length > 0) showDeepFolderPrompt(deep.length);
    },
    reportUnlessMissing,
  );
  if (!stillHere()) return;
  try {
    const emptied = await emptyExpiredTrash();
    if (emptied.emptied > 0) chainHooks.expiredTrashEmptied(emptied.emptied);
  } catch {
    // the next start tries again
  }
  if (!stillHere()) return;
  await askOnce(
    "missingImagesAsked",
    storageId,
    stillHere,
    checkMissingImages,
    (check) => {
      if (check.count > 0) chainHooks.missingImages(check);
    },
    // nothing to offer
    () => undefined,
  );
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

/** The missing images' question was taken away unanswered: the storage's next connection asks it again. */
export function forgetMissingImagesAsked(storageId: string): void {
  const asked = new Set(chainStore.getState().missingImagesAsked);
  asked.delete(storageId);
  chainStore.setState({ missingImagesAsked: asked });
}
