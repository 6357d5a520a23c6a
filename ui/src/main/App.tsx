// The main page's root: the connection screen until a storage is connected,
// then the main layout; and what the page listens to for its whole life.
import { useEffect } from "react";
import {
  holdSubscription,
  installBrowserKeyFilter,
  onCloseRequested,
  onHideRequested,
  onOpenMemo,
  onSessionEnding,
  onStickiesClosed,
  onStorageChanged,
  onTrashReturned,
} from "../shared";
import { processChangeBatch } from "./outside/outsideChanges";
import { installSearchKeys } from "./search/search";
import { chainHooks, forgetMissingImagesAsked, imageCleanupJob } from "./layout/chain";
import { missingImagesHooks, showMissingImages } from "./images/missingImages";
import { closeTrash, expiredTrashEmptied, handleReturnedBundles } from "./trash/trashStore";
import { InputLock } from "./backup/BackupDialogs";
import { checkBackupReminder } from "./backup/backupStore";
import { CloseDialogs } from "./close/CloseDialogs";
import { onCloseRequest, onHideRequest, onSessionEnding as saveForSessionEnd } from "./close/closing";
import { ConnectionScreen } from "./connection/ConnectionScreen";
import { MainLayout } from "./layout/MainLayout";
import { openMemo } from "./session/memoOps";
import { connectionStore } from "./stores/connection";
import { registerDayJob, watchDayChange } from "./session/dayJobs";
import { showDanger, showNotice } from "./stores/status";
import { useStore } from "./stores/useStore";
import { isDialogOpen } from "./ui/dialogStack";
import { parentFolder, revealFolder, selectItem, setLastMemoOpener } from "./tree/treeStore";
import { installWindowDrop } from "./windowDrop";
import { setImageImporter } from "./editor/extensions/drops";
import { importImageFiles } from "./images/importImages";
import { registerMemoItemActions } from "./tree/itemActions";
import { showMemoInfo } from "./memoActions/memoInfo";
import { openAsSticky } from "./memoActions/sticky";
import { exportMemoHtml, printMemo } from "./print/print";
import { PrintRoot } from "./print/PrintRoot";
import { currentEditor } from "./session/memoOps";
import { flushAll } from "./session/saveLayer";
import { isTrashOpen } from "./stores/view";

setLastMemoOpener((path) => void openMemo(path, { remember: false }));
setImageImporter((files) => void importImageFiles(files));
chainHooks.missingImages = showMissingImages;
missingImagesHooks.unanswered = forgetMissingImagesAsked;
chainHooks.returnedBundles = (returned) => void handleReturnedBundles(returned, { fromEvent: false });
chainHooks.expiredTrashEmptied = expiredTrashEmptied;
registerMemoItemActions({
  showInfo: (path) => void showMemoInfo(path),
  exportHtml: (path) => void exportMemoHtml(path),
  print: (path) => void printMemo(path),
  openAsSticky: (path) => void openAsSticky(path),
});

/** Ctrl+P: the open memo, as written, once nothing else is in the way. */
async function printOpenMemo(): Promise<void> {
  if (isTrashOpen() || isDialogOpen()) return;
  await flushAll();
  const open = currentEditor();
  if (open) await printMemo(open.path);
}

async function openMemoFromSticky(path: string): Promise<void> {
  closeTrash();
  revealFolder(parentFolder(path));
  selectItem({ kind: "memo", path });
  await openMemo(path);
}

export function App() {
  const connected = useStore(connectionStore, (s) => s.current !== null);

  useEffect(() => {
    const undo = [
      holdSubscription(onCloseRequested(() => void onCloseRequest()), showDanger),
      holdSubscription(onHideRequested(onHideRequest), showDanger),
      holdSubscription(onSessionEnding(() => void saveForSessionEnd()), showDanger),
      holdSubscription(onOpenMemo((path) => void openMemoFromSticky(path))),
      holdSubscription(onStickiesClosed((text) => showNotice({ text }))),
      holdSubscription(onStorageChanged((batch) => void processChangeBatch(batch))),
      holdSubscription(onTrashReturned((returned) => void handleReturnedBundles(returned, { fromEvent: true }))),
      registerDayJob(imageCleanupJob),
      registerDayJob(() => checkBackupReminder()),
      watchDayChange(),
      installWindowDrop(),
      installBrowserKeyFilter(),
      installSearchKeys(),
    ];
    // The web view's own printing of the page never runs; Ctrl+P prints the memo.
    const onPrintKey = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.shiftKey || e.altKey || e.code !== "KeyP") return;
      e.preventDefault();
      if (!e.repeat) void printOpenMemo();
    };
    window.addEventListener("keydown", onPrintKey);
    return () => {
      window.removeEventListener("keydown", onPrintKey);
      for (const u of undo) u();
    };
  }, []);

  return (
    <>
      {connected ? <MainLayout /> : <ConnectionScreen />}
      <PrintRoot />
      <CloseDialogs />
      <InputLock />
    </>
  );
}

export { isDialogOpen };
