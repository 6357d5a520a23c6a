// A fresh start for the memo sessions: every session dropped with its timers,
// no restore or move holding the writes, the page-wide flags as at start.
import { sessionsStore } from "../session/memoSession";
import { storageHoldStore } from "../session/storageHold";

export function freshSessions(): void {
  for (const session of sessionsStore.getState().sessions.values()) session.dispose();
  sessionsStore.setState({ sessions: new Map(), guardSent: false, noPermissionShown: false, lostStorage: null });
  storageHoldStore.setState({ holds: 0 });
}
