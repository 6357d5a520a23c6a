export { ApiError, ERROR_CODES, FALLBACK_MESSAGE, isKnownErrorCode, isNotAnswering, toApiError } from "./apiError";
export type { ErrorCode, KnownErrorCode } from "./apiError";
export type { DialogFilter, OpenDialogOptions, Unlisten, VelloxBridge } from "./bridge";
export { callCommand, command } from "./callCommand";
export type { CommandArgs } from "./callCommand";
export { COMMANDS } from "./commandMap.generated";
export type { CommandMap, CommandName } from "./commandMap.generated";
export * from "./commands";
export * from "./events";
export {
  MEMOIMG_ORIGIN,
  importImageBody,
  memoImageOriginalUrl,
  memoImagePreviewUrl,
} from "./images";
export {
  BACKUP_ARCHIVE_FILTER_NAME,
  OPEN_DIALOG_LABEL,
  START_DRAGGING_LABEL,
  pickBackupArchive,
  pickFolder,
  PRINT_LABEL,
  printPage,
  startDragging,
} from "./shellServices";
export type * from "./types";
