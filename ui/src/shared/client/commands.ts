// One function per back-end command. Each sends the command's snake_case name
// with its camelCase named arguments; the answers are typed in ./types.

import { callCommand, runCommand } from "./callCommand";
import { importImageBody } from "./images";
import type {
  AppConfig,
  AutostartMode,
  BackupCheck,
  BackupInfo,
  BackupInspection,
  BackupRestoreResult,
  DefaultStorage,
  EmptyResult,
  ExportedHtml,
  FlattenResult,
  ImageCleanupResult,
  ImportedImage,
  InterruptedSave,
  LoadedAppConfig,
  LoadedTree,
  MemoContent,
  MemoInfo,
  MissingImagesCheck,
  MoveFolderResult,
  MoveStorageResult,
  MoveTargetCheck,
  MovedToTrash,
  OpenResult,
  PendingOldStorage,
  PickedImage,
  PinResult,
  PrintBody,
  RecentStorageItem,
  ReconnectResult,
  RenameMemoResult,
  RestoreMissingImagesResult,
  RestoredFromTrash,
  ReturnedBundles,
  SaveMemoResult,
  SearchHit,
  SetMemoCreatedResult,
  SortOrder,
  StickyColor,
  StickyContent,
  StorageStats,
  SyncTitleResult,
  TrashEntry,
} from "./types";

// ---- configuration and storages ----

export const loadAppConfig = () => callCommand<LoadedAppConfig>("load_app_config");

export const saveAppConfig = (config: AppConfig) =>
  callCommand<AppConfig>("save_app_config", { config });

/** The back end takes whole pixels; a dragged splitter gives fractions. */
export const saveSidebarWidth = (width: number) =>
  callCommand<number>("save_sidebar_width", { width: Math.round(width) });

export const setAutostart = (mode: AutostartMode) =>
  callCommand<AutostartMode>("set_autostart", { mode });

export const findDefaultStorage = () => callCommand<DefaultStorage>("find_default_storage");

export const createDefaultStorage = () => callCommand<OpenResult>("create_default_storage");

export const openStorage = (path: string, createIfEmpty: boolean) =>
  callCommand<OpenResult>("open_storage", { path, createIfEmpty });

export const openStorageInSubfolder = (parent: string) =>
  callCommand<OpenResult>("open_storage_in_subfolder", { parent });

export const reconnectLastStorage = () => callCommand<ReconnectResult>("reconnect_last_storage");

export const listRecentStorages = () => callCommand<RecentStorageItem[]>("list_recent_storages");

export const removeRecentStorage = (path: string) =>
  callCommand<RecentStorageItem[]>("remove_recent_storage", { path });

export const storageStats = () => callCommand<StorageStats>("storage_stats");

// ---- folder tree and interface state ----

export const loadTree = () => callCommand<LoadedTree>("load_tree");

export const saveSortOrder = (sort: SortOrder) => runCommand("save_sort_order", { sort });

export const saveExpandedFolders = (folders: string[]) =>
  runCommand("save_expanded_folders", { folders });

export const saveLastMemo = (path: string | null) => runCommand("save_last_memo", { path });

export const createFolder = (parent: string, name: string) =>
  callCommand<string>("create_folder", { parent, name });

export const renameFolder = (path: string, newName: string) =>
  callCommand<string>("rename_folder", { path, newName });

export const moveFolder = (path: string, target: string) =>
  callCommand<MoveFolderResult>("move_folder", { path, target });

export const findDeepFolders = () => callCommand<string[]>("find_deep_folders");

export const flattenDeepFolders = () => callCommand<FlattenResult>("flatten_deep_folders");

// ---- memos ----

export const readMemoContent = (path: string) =>
  callCommand<MemoContent>("read_memo_content", { path });

export const saveMemoContent = (path: string, lines: string[]) =>
  callCommand<SaveMemoResult>("save_memo_content", { path, lines });

export const createMemo = (folder: string, lines: string[]) =>
  callCommand<string>("create_memo", { folder, lines });

export const renameMemoByTitle = (path: string) =>
  callCommand<string>("rename_memo_by_title", { path });

export const renameMemo = (path: string, newName: string) =>
  callCommand<RenameMemoResult>("rename_memo", { path, newName });

export const moveMemo = (path: string, folder: string) =>
  callCommand<string>("move_memo", { path, folder });

export const alignMemoNames = () => runCommand("align_memo_names");

export const renameMemoForOutsideEdit = (path: string) =>
  callCommand<string>("rename_memo_for_outside_edit", { path });

export const syncTitleToFileName = (path: string) =>
  callCommand<SyncTitleResult>("sync_title_to_file_name", { path });

export const findInterruptedSaves = () => callCommand<InterruptedSave[]>("find_interrupted_saves");

export const resolveInterruptedSave = (path: string, recover: boolean) =>
  runCommand("resolve_interrupted_save", { path, recover });

export const saveConflictCopy = (path: string, lines: string[]) =>
  runCommand("save_conflict_copy", { path, lines });

export const recreateMemo = (path: string, lines: string[]) =>
  runCommand("recreate_memo", { path, lines });

export const memoInfo = (path: string) => callCommand<MemoInfo>("memo_info", { path });

export const showMemoInExplorer = (path: string) => runCommand("show_memo_in_explorer", { path });

/** `created`: "YYYY-MM-DD", or "YYYY-MM-DD HH:MM" when a time is given. */
export const setMemoCreated = (path: string, created: string) =>
  callCommand<SetMemoCreatedResult>("set_memo_created", { path, created });

// ---- window and shell ----

export const setCloseGuard = (active: boolean) => runCommand("set_close_guard", { active });

export const closeMainWindow = () => runCommand("close_main_window");

export const hideMainWindow = () => runCommand("hide_main_window");

export const showStorageLost = () => runCommand("show_storage_lost");

export const sessionSavesDone = () => runCommand("session_saves_done");

export const startupElapsedMs = () => callCommand<number>("startup_elapsed_ms");

/** The empty path opens the storage root. */
export const openFolderInExplorer = (path: string) => runCommand("open_folder_in_explorer", { path });

export const openWebUrl = (url: string) => runCommand("open_web_url", { url });

export const appVersion = () => callCommand<string>("app_version");

// ---- search and watching ----

export const searchMemos = (query: string) => callCommand<SearchHit[]>("search_memos", { query });

export const watchStorage = () => runCommand("watch_storage");

export const processReturnedBundles = () =>
  callCommand<ReturnedBundles>("process_returned_bundles");

// ---- trash ----

export const moveToTrash = (path: string) => callCommand<MovedToTrash>("move_to_trash", { path });

export const listTrash = () => callCommand<TrashEntry[]>("list_trash");

export const restoreFromTrash = (entry: string) =>
  callCommand<RestoredFromTrash>("restore_from_trash", { entry });

export const readTrashMemo = (entry: string) => callCommand<string[]>("read_trash_memo", { entry });

/** Answers the matching entry names; an empty query answers none. */
export const searchTrash = (query: string) => callCommand<string[]>("search_trash", { query });

export const emptyTrash = () => callCommand<EmptyResult>("empty_trash");

export const emptyExpiredTrash = () => callCommand<EmptyResult>("empty_expired_trash");

// ---- backup, restore and storage relocation ----

/** Answers once the archive is written; a cancelled backup fails. */
export const backupStart = () => runCommand("backup_start");

export const backupCancel = () => runCommand("backup_cancel");

export const backupCheck = () => callCommand<BackupCheck>("backup_check");

export const backupInfo = () => callCommand<BackupInfo>("backup_info");

export const backupInspect = (path: string) =>
  callCommand<BackupInspection>("backup_inspect", { path });

export const backupPostpone = () => runCommand("backup_postpone");

export const backupRestore = (path: string) =>
  callCommand<BackupRestoreResult>("backup_restore", { path });

export const setBackupLocation = (path: string) =>
  callCommand<AppConfig>("set_backup_location", { path });

export const checkMissingImages = () => callCommand<MissingImagesCheck>("check_missing_images");

export const restoreMissingImages = () =>
  callCommand<RestoreMissingImagesResult>("restore_missing_images");

export const moveStorage = (path: string, inSubfolder: boolean) =>
  callCommand<MoveStorageResult>("move_storage", { path, inSubfolder });

export const finishOldStorage = (recycle: boolean) => runCommand("finish_old_storage", { recycle });

export const checkMoveTarget = (path: string, inSubfolder: boolean) =>
  callCommand<MoveTargetCheck>("check_move_target", { path, inSubfolder });

/** Success means the folder may be opened. */
export const checkOpenTarget = (path: string) => runCommand("check_open_target", { path });

export const pendingOldStorage = () => callCommand<PendingOldStorage | null>("pending_old_storage");

// ---- images, HTML export and printing ----

export const pickImageFiles = () => callCommand<PickedImage[]>("pick_image_files");

export const importImage = (folder: string, source: string) =>
  callCommand<ImportedImage>("import_image", { folder, source });

/** Pasted or dropped bytes, sent as a raw body rather than JSON. */
export const importImageData = (folder: string, image: Uint8Array | ArrayBuffer) =>
  callCommand<ImportedImage>("import_image_data", importImageBody(folder, image));

export const openImageInPhotos = (name: string) => runCommand("open_image_in_photos", { name });

export const dailyImageCleanup = () => callCommand<ImageCleanupResult>("daily_image_cleanup");

export const printMemoBody = (path: string) => callCommand<PrintBody>("print_memo_body", { path });

/** null when the user cancelled the save dialog. */
export const exportMemoHtml = (path: string) =>
  callCommand<ExportedHtml | null>("export_memo_html", { path });

// ---- sticky notes ----

export const pinSticky = (path: string) => callCommand<PinResult>("pin_sticky", { path });

export const restoreStickies = () => runCommand("restore_stickies");

// The rest act on the calling window's own note.

export const stickyContent = () => callCommand<StickyContent>("sticky_content");

export const openStickyMemo = () => runCommand("open_sticky_memo");

export const setStickyColor = (color: StickyColor) => runCommand("set_sticky_color", { color });

export const setStickyAlwaysOnTop = (on: boolean) => runCommand("set_sticky_always_on_top", { on });

export const closeSticky = () => runCommand("close_sticky");
