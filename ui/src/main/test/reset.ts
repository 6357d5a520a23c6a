// Puts every page-wide store of the main page back to its start.
import { resetBackup } from "../backup/backupStore";
import { resetChain } from "../chain";
import { resetClosing } from "../close/closing";
import { closeSettings } from "../settings/settingsOpen";
import { resetSettings } from "../settings/settingsStore";
import { resetStorageChange } from "../storage/storageChange";
import { resetStorageHold } from "../stores/storageHold";
import { closeMemo, memoStore } from "../editor/memoStore";
import { resetOutsideChanges } from "../outside/outsideChanges";
import { resetSaveLayer } from "../save/saveLayer";
import { resetSearch } from "../search/search";
import { resetTrash } from "../trash/trashStore";
import { configStore } from "../stores/config";
import { disconnect } from "../stores/connection";
import { resetDayJobs } from "../stores/dayJobs";
import { hideNotice, statusStore } from "../stores/status";
import { resetTree } from "../tree/treeStore";

export function resetPage(): void {
  disconnect();
  closeMemo();
  memoStore.setState({ composing: false });
  resetSaveLayer();
  resetOutsideChanges();
  resetSearch();
  resetTrash();
  resetTree();
  resetChain();
  resetDayJobs();
  hideNotice();
  statusStore.setState({ save: { kind: "none" }, progress: null });
  configStore.setState({ config: null });
  resetBackup();
  resetClosing();
  resetSettings();
  closeSettings();
  resetStorageChange();
  resetStorageHold();
}
