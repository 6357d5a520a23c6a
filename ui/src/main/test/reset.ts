// Puts every page-wide store of the main page back to its start.
import { resetAllStores } from "../../shared/store";
import { resetStorageHold } from "../session/storageHold";
import { closeMemo, memoStore } from "../session/memoStore";
import { resetSaveLayer } from "../session/saveLayer";

export function resetPage(): void {
  resetAllStores();
  closeMemo();
  memoStore.setState({ composing: false });
  resetSaveLayer();
  resetStorageHold();
}
