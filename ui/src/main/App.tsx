// The main page's root: the connection screen until a storage is connected,
// then the main layout; and what the page listens to for its whole life.
import { useEffect } from "react";
import { holdSubscription, installBrowserKeyFilter, onOpenMemo, onStickiesClosed } from "../shared";
import { imageCleanupJob } from "./chain";
import { ConnectionScreen } from "./connection/ConnectionScreen";
import { MainLayout } from "./layout/MainLayout";
import { openMemo } from "./save/memoOps";
import { connectionStore } from "./stores/connection";
import { registerDayJob, watchDayChange } from "./stores/dayJobs";
import { showNotice } from "./stores/status";
import { useStore } from "./stores/useStore";
import { viewStore } from "./stores/view";
import { isDialogOpen } from "./ui/dialogStack";
import { parentFolder, revealFolder, selectItem, setLastMemoOpener } from "./tree/treeStore";
import { installWindowDrop } from "./windowDrop";

setLastMemoOpener((path) => void openMemo(path, { remember: false }));

async function openMemoFromSticky(path: string): Promise<void> {
  viewStore.setState({ trashOpen: false });
  revealFolder(parentFolder(path));
  selectItem({ kind: "memo", path });
  await openMemo(path);
}

export function App() {
  const connected = useStore(connectionStore, (s) => s.current !== null);

  useEffect(() => {
    const undo = [
      holdSubscription(onOpenMemo((path) => void openMemoFromSticky(path))),
      holdSubscription(onStickiesClosed((text) => showNotice({ text }))),
      registerDayJob(imageCleanupJob),
      watchDayChange(),
      installWindowDrop(),
      installBrowserKeyFilter(),
    ];
    // The web view's own print dialog never opens; printing goes through the page.
    const onPrintKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && !e.shiftKey && !e.altKey && e.code === "KeyP") e.preventDefault();
    };
    window.addEventListener("keydown", onPrintKey);
    return () => {
      window.removeEventListener("keydown", onPrintKey);
      for (const u of undo) u();
    };
  }, []);

  return connected ? <MainLayout /> : <ConnectionScreen />;
}

export { isDialogOpen };
