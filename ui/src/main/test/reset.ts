// Puts every page-wide store of the main page back to its start.
import { resetBackup } from "../backup/backupStore";
import { resetChain } from "../layout/chain";
import { resetClosing } from "../close/closing";
import { closeSettings } from "../stores/settingsOpen";
import { resetSettings } from "../settings/settingsStore";
import { resetStorageChange } from "../storage/storageChange";
import { resetStorageHold } from "../session/storageHold";
import { closeMemo, memoStore } from "../session/memoStore";
import { resetOutsideChanges } from "../outside/outsideChanges";
import { resetSaveLayer } from "../session/saveLayer";
import { resetSearch } from "../search/search";
import { resetTrash } from "../trash/trashStore";
import { configStore } from "../stores/config";
import { disconnect } from "../stores/connection";
import { resetDayJobs } from "../session/dayJobs";
import { missingImagesStore } from "../images/missingImages";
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
  missingImagesStore.setState({ prompt: null, busy: false, storage: null });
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
