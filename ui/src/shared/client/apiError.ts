export const ERROR_CODES = [
  "STORAGE_MISSING",
  "NO_PERMISSION",
  "DISK_FULL",
  "NOT_FOUND",
  "OUTSIDE_STORAGE",
  "INVALID_INPUT",
  "IO",
  "UNREADABLE_FORMAT",
  "FILE_IN_USE",
  "UNSUPPORTED_IMAGE",
  "DUPLICATE_NAME",
  "TOO_DEEP",
  "CONFLICT",
] as const;

export type KnownErrorCode = (typeof ERROR_CODES)[number];
export type ErrorCode = KnownErrorCode | "UNKNOWN";

export const FALLBACK_MESSAGE = "알 수 없는 오류가 발생했습니다";

const KNOWN_CODES: ReadonlySet<string> = new Set(ERROR_CODES);

export function isKnownErrorCode(code: string): code is KnownErrorCode {
  return KNOWN_CODES.has(code);
}

/**
 * The pages' one error type. Flows branch on `code` and show `message`;
 * `command` and `detail` only travel along for diagnosis.
 */
export class ApiError extends Error {
  readonly code: ErrorCode;
  readonly command: string;
  // Declared, not initialised: an error without detail must not even carry
  // the key, so that `"detail" in error` tells the truth.
  declare readonly detail?: string;
  /** What tells cases of one code apart ("notAnswering"); the key only where the record has one. */
  declare readonly reason?: string;

  constructor(code: ErrorCode, message: string, command: string, detail?: string, reason?: string) {
    super(message);
    Object.defineProperty(this, "name", {
      value: "ApiError",
      writable: true,
      enumerable: false,
      configurable: true,
    });
    this.code = code;
    this.command = command;
    if (detail !== undefined) {
      Object.defineProperty(this, "detail", {
        value: detail,
        writable: false,
        enumerable: true,
        configurable: true,
      });
    }
    if (reason !== undefined) {
      Object.defineProperty(this, "reason", {
        value: reason,
        writable: false,
        enumerable: true,
        configurable: true,
      });
    }
  }
}

/**
 * Whether a failure (an error record as the bridge rejects with it, or an
 * `ApiError`) says that the storage's volume does not answer: a network
 * share gone silent, a drive whose file system hangs. STORAGE_MISSING, as a
 * drive taken away answers, with the reason "notAnswering": nothing was
 * done, and the storage may answer again at any moment.
 */
export function isNotAnswering(error: unknown): boolean {
  const record = error as { code?: unknown; reason?: unknown } | null | undefined;
  return record?.code === "STORAGE_MISSING" && record.reason === "notAnswering";
}

function textForm(value: unknown): string {
  try {
    return String(value);
  } catch {
    // An object without a prototype (or with a throwing toString) has no text
    // form; the detail is only for diagnosis, so say what it was.
    return Object.prototype.toString.call(value);
  }
}

/**
 * Turns anything a call, a picker or a subscription can throw into an
 * `ApiError`. `label` names the operation the failure came from: a command
 * name, or the caller's own label for operations that are not commands.
 */
export function toApiError(error: unknown, label: string): ApiError {
  if (error instanceof ApiError) {
    return error;
  }
  if (typeof error === "object" && error !== null) {
    const record = error as { code?: unknown; message?: unknown; detail?: unknown; reason?: unknown };
    if (typeof record.code === "string" && typeof record.message === "string") {
      const code: ErrorCode = isKnownErrorCode(record.code) ? record.code : "UNKNOWN";
      const detail = typeof record.detail === "string" ? record.detail : undefined;
      const reason = typeof record.reason === "string" ? record.reason : undefined;
      return new ApiError(code, record.message, label, detail, reason);
    }
  }
  const detail = error instanceof Error ? error.message : textForm(error);
  return new ApiError("UNKNOWN", FALLBACK_MESSAGE, label, detail);
}
