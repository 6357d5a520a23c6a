// A configuration as the back end answers it for a connected storage.
import type { AppConfig } from "../../shared";

export const testConfig: AppConfig = {
  currentStorage: "/home/u/메모",
  recentStorages: [],
  window: { width: 1200, height: 780 },
  sidebarWidth: 260,
  backup: { location: null, intervalDays: 30, keepCount: 4 },
  trashAutoEmptyDays: 30,
  backupPostponed: {},
  closeToTray: true,
  hideNoticeShown: false,
  autostart: "stickies",
};
