// Puts every page-wide store of the main page back to its start.
import { resetAllStores } from "../../shared/store";
import { closeMemo, memoStore } from "../session/memoStore";
import { freshSessions } from "./session";

export function resetPage(): void {
  // The sessions first: their timers stop before the stores forget them.
  freshSessions();
  resetAllStores();
  closeMemo();
  memoStore.setState({ composing: false });
}
