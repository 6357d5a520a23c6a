// The JSON records that commands answer and events carry. Keys are exactly
// the back end's; a field the pages never read may still be listed so that
// the whole answer is described.

// ---- configuration ----

export type AutostartMode = "on" | "stickies" | "off";

export interface RecentStorage {
  path: string;
  id: string;
}

export interface WindowSize {
  width: number;
  height: number;
}

export interface BackupConfig {
  /** null: the default backup folder. */
  location: string | null;
  intervalDays: number;
  keepCount: number;
}

export interface AppConfig {
  currentStorage: string | null;
  recentStorages: RecentStorage[];
  window: WindowSize;
  sidebarWidth: number;
  backup: BackupConfig;
  /** null: never empty the trash automatically. */
  trashAutoEmptyDays: number | null;
  /** storage id to the local date (YYYY-MM-DD) the reminder was put off. */
  backupPostponed: Record<string, string>;
  closeToTray: boolean;
  hideNoticeShown: boolean;
  autostart: AutostartMode;
}

export type ConfigLoadStatus = "loaded" | "createdDefault" | "recoveredFromBroken";

export interface LoadedAppConfig {
  config: AppConfig;
  status: ConfigLoadStatus;
  writeFailed: boolean;
}

// ---- storages ----

export interface OpenedStorage {
  kind: "opened";
  path: string;
  id: string;
  regenerated: boolean;
  recovered: boolean;
  relocatedFrom: string | null;
  duplicateOf: string | null;
  /**
   * Present (above 0) for a folder opened under an id that another folder
   * had while the app runs: which of them this one is.
   */
  folderRound?: number;
}

export type OpenResult = OpenedStorage | { kind: "empty" } | { kind: "otherFiles" };

export type ReconnectResult =
  | { kind: "none" }
  /**
   * otherFolder: a folder stands at the path, but it is not the storage the app connected there;
   * reason "twoDrives": two plugged-in drives both show the storage (a drive and its byte copy),
   * and nothing tells which holds it until one is taken away; "notAnswering": the folder's volume
   * did not answer in time (a network share gone silent), so whether the storage is there cannot be told
   */
  | { kind: "missing"; path: string; otherFolder?: boolean; reason?: "twoDrives" | "notAnswering" }
  | OpenedStorage;

export interface RecentStorageItem {
  path: string;
  id: string;
  /** the connected storage */
  current: boolean;
  connected: boolean;
}

export interface StorageStats {
  memoCount: number | null;
  usedBytes: number | null;
}

export interface DefaultStorage {
  path: string;
  /** null when no storage exists at the default place */
  foundMemoCount: number | null;
}

// ---- tree and memos ----

export type SortOrder = "title" | "created" | "modified";

export interface MemoNode {
  /** file name without ".md" */
  stem: string;
  path: string;
  created: string | null;
  modifiedMs: number | null;
}

export interface FolderNode {
  name: string;
  path: string;
  /** 1 for a top-level folder */
  depth: number;
  tooDeep: boolean;
  folders: FolderNode[];
  memos: MemoNode[];
}

export interface StorageTree {
  folders: FolderNode[];
  memos: MemoNode[];
}

export interface LoadedTree {
  tree: StorageTree;
  /** absent when none was stored; the pages treat that as "modified" */
  sort?: SortOrder;
  lastMemo: string | null;
  expandedFolders: string[];
}

export interface PathMove {
  from: string;
  to: string;
}

/**
 * What a memo file held when the page read or wrote it (opaque). A save that
 * sends it writes only over that same text, else fails with CONFLICT.
 */
export type MemoVersion = string;

/** The memos a command rewrote: storage-relative path (after the command) to the new version. */
export type MemoVersions = Record<string, MemoVersion>;

export interface FlattenResult {
  moved: PathMove[];
  updatedMemos: number;
  failedMemos: string[];
  failedFolders: string[];
  versions: MemoVersions;
}

export interface MoveFolderResult {
  path: string;
  updatedMemos: number;
  failedMemos: string[];
  versions: MemoVersions;
}

export interface MemoContent {
  lines: string[];
  title: string;
  version: MemoVersion;
}

export interface SaveMemoResult {
  /** false when the file already held exactly these bytes */
  written: boolean;
  convertedToUtf8: boolean;
  imageLinkFixes: PathMove[];
  /** the file after the save */
  version: MemoVersion;
}

export interface RenameMemoResult extends SaveMemoResult {
  path: string;
  lines: string[];
}

export interface InterruptedSave {
  path: string;
  savedAtMs: number;
}

export interface MemoInfo {
  created: string | null;
  /** local "YYYY-MM-DD HH:MM" */
  modified: string | null;
  location: string;
}

export interface SetMemoCreatedResult {
  info: MemoInfo;
  convertedToUtf8: boolean;
  /** the memo, when its file was written */
  versions: MemoVersions;
}

export interface SyncTitleResult {
  changed: boolean;
  lines: string[];
  /** false when nothing was saved */
  convertedToUtf8: boolean;
}

// ---- trash ----

export type BundleKind = "memo" | "folder" | "images";

export interface TrashEntry {
  /** the bundle folder's name */
  entry: string;
  type: BundleKind;
  name: string;
  originalPath: string;
  deletedAt: string;
  folders: number;
  memos: number;
}

export interface MovedToTrash {
  type: BundleKind;
  originalPath: string;
  entry: string;
}

export interface RestoredFromTrash {
  type: BundleKind;
  path: string;
  movedToTop: boolean;
}

export interface EmptyResult {
  emptied: number;
  failed: string[];
  cleanedImages: number;
}

export interface ReturnedItem {
  type: BundleKind;
  path: string;
}

export interface ReturnedBundles {
  items: ReturnedItem[];
  images: number;
}

// ---- backup, restore, storage moves ----

export interface BackupCheck {
  ask: boolean;
  days: number;
  /** local date YYYY-MM-DD */
  lastBackup: string | null;
}

export interface BackupInfo {
  location: string;
  isDefault: boolean;
  keepCount: number;
  /** milliseconds since 1970-01-01 UTC of the newest archive */
  lastBackup: number | null;
  lastBackupUnknown: boolean;
}

export interface BackupInspection {
  /** the archive's last-write time, milliseconds since 1970-01-01 UTC */
  backedUpAt: number;
}

export interface BackupStartResult {
  /** storage-relative paths the archive could not hold (a folder for all it holds) */
  leftOut: string[];
}

export interface BackupRestoreResult {
  storageId: string;
  /** As `OpenedStorage.folderRound`, for the id the archive gave the storage. */
  folderRound?: number;
  /** milliseconds since 1970-01-01 UTC of the automatic backup */
  preBackupAt: number;
  /** what the automatic backup could not hold, as `BackupStartResult.leftOut` */
  preBackupLeftOut: string[];
}

export interface MissingImagesCheck {
  assetsMissing: boolean;
  count: number;
  hasBackup: boolean;
}

export interface RestoreMissingImagesResult {
  restored: number;
  notFound: number;
}

export interface MoveTargetCheck {
  kind: "ready" | "otherFiles";
}

export interface MoveStorageResult {
  path: string;
  id: string;
  oldPath: string;
  files: number;
}

export interface PendingOldStorage {
  oldPath: string;
  newPath: string;
}

export type StorageMoveStage = "backup" | "copy" | "verify" | "switch" | "done";

export interface StorageMoveProgress {
  stage: StorageMoveStage;
  done: number;
  total: number;
  backupName: string | null;
}

// ---- images, printing, export ----

export interface PickedImage {
  path: string;
  size: number;
}

export interface ImportedImage {
  fileName: string;
  /** the image link relative to the memo's folder */
  link: string;
}

export interface ImageCleanupResult {
  ran: boolean;
  cleaned: number;
  skipped: boolean;
}

export interface PrintBody {
  title: string;
  html: string;
}

export interface ExportedHtml {
  fileName: string;
}

// ---- sticky notes ----

export type StickyColor = "yellow" | "pink" | "blue" | "green" | "purple";

export type PinResult = "pinned" | "existing" | "limit";

export interface StickyContent {
  memo: string;
  color: StickyColor;
  alwaysOnTop: boolean;
  /** null when the memo cannot be read */
  lines: string[] | null;
}

// ---- search and watching ----

export interface MatchSegment {
  text: string;
  matched: boolean;
}

export interface SearchHit {
  path: string;
  title: MatchSegment[];
  snippet: MatchSegment[];
}

export type StorageChange =
  | { kind: "created"; path: string }
  | { kind: "removed"; path: string }
  | { kind: "modified"; path: string }
  | { kind: "renamed"; from: string; to: string };

export interface ChangeBatch {
  changes: StorageChange[];
  rescan: boolean;
  /**
   * With the index loaded in the folder the storage was found moved to
   * (another copy of the program moved it): that folder, under the storage's
   * id.
   */
  storage?: { path: string; id: string };
}

export interface HideRequest {
  /** show the one-time tray notice */
  notice: boolean;
}
