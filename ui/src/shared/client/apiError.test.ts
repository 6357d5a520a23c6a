import { describe, expect, it } from "vitest";
import { ApiError, ERROR_CODES, FALLBACK_MESSAGE, isNotAnswering, toApiError } from "./apiError";

describe("ApiError", () => {
  it("is an Error named ApiError with its fields", () => {
    const error = new ApiError("IO", "메시지", "save_memo_content", "disk");
    expect(error).toBeInstanceOf(Error);
    expect(error.name).toBe("ApiError");
    expect(error.message).toBe("메시지");
    expect(error.code).toBe("IO");
    expect(error.command).toBe("save_memo_content");
    expect(error.detail).toBe("disk");
  });

  it("carries no detail key when there is no detail", () => {
    const error = new ApiError("IO", "m", "x");
    expect("detail" in error).toBe(false);
  });
});

describe("toApiError", () => {
  const nullProto = Object.create(null) as object;

  it.each([
    // [what, input, code, message, detail]
    ["record with a known code and null detail", { code: "TOO_DEEP", message: "깊음", detail: null }, "TOO_DEEP", "깊음", undefined],
    ["record with a text detail", { code: "IO", message: "입출력", detail: "No space (os error 28)" }, "IO", "입출력", "No space (os error 28)"],
    ["record with a non-text detail", { code: "NOT_FOUND", message: "없음", detail: 3 }, "NOT_FOUND", "없음", undefined],
    ["record with an unknown code", { code: "WEIRD", message: "그대로" }, "UNKNOWN", "그대로", undefined],
    ["record whose code differs only in case", { code: "too_deep", message: "m" }, "UNKNOWN", "m", undefined],
    ["object whose code is not text", { code: 5, message: "m" }, "UNKNOWN", FALLBACK_MESSAGE, "[object Object]"],
    ["object without a message", { code: "IO" }, "UNKNOWN", FALLBACK_MESSAGE, "[object Object]"],
    ["plain text from the shell", "Command x not found", "UNKNOWN", FALLBACK_MESSAGE, "Command x not found"],
    ["permission refusal", "Command pin_sticky not allowed by ACL", "UNKNOWN", FALLBACK_MESSAGE, "Command pin_sticky not allowed by ACL"],
    ["page exception", new TypeError("boom"), "UNKNOWN", FALLBACK_MESSAGE, "boom"],
    ["undefined", undefined, "UNKNOWN", FALLBACK_MESSAGE, "undefined"],
    ["null", null, "UNKNOWN", FALLBACK_MESSAGE, "null"],
    ["number", 42, "UNKNOWN", FALLBACK_MESSAGE, "42"],
    ["object without a prototype", nullProto, "UNKNOWN", FALLBACK_MESSAGE, "[object Object]"],
  ])("%s", (_what, input, code, message, detail) => {
    const error = toApiError(input, "label_x");
    expect(error).toBeInstanceOf(ApiError);
    expect(error.code).toBe(code);
    expect(error.message).toBe(message);
    expect(error.command).toBe("label_x");
    if (detail === undefined) expect("detail" in error).toBe(false);
    else expect(error.detail).toBe(detail);
  });

  it.each(ERROR_CODES)("keeps the known code %s", (code) => {
    expect(toApiError({ code, message: "m" }, "c").code).toBe(code);
  });

  it("keeps the reason of a storage that does not answer, and no reason key where the record has none", () => {
    const record = { code: "STORAGE_MISSING", message: "저장 폴더가 응답하지 않습니다", detail: "/mnt/공유", reason: "notAnswering" };
    const error = toApiError(record, "save_memo_content");
    expect(error.reason).toBe("notAnswering");
    expect(error.detail).toBe("/mnt/공유");
    expect("reason" in toApiError({ code: "STORAGE_MISSING", message: "m" }, "c")).toBe(false);
  });

  it("returns an ApiError unchanged, keeping its first label", () => {
    const first = toApiError("Command x not found", "first");
    const again = toApiError(first, "second");
    expect(again).toBe(first);
    expect(again.command).toBe("first");
  });
});

describe("isNotAnswering", () => {
  it.each([
    // [what, failure, says the storage does not answer]
    ["the record of a storage that does not answer", { code: "STORAGE_MISSING", message: "m", reason: "notAnswering" }, true],
    ["the same as an ApiError", new ApiError("STORAGE_MISSING", "m", "c", undefined, "notAnswering"), true],
    ["a storage taken away", { code: "STORAGE_MISSING", message: "저장 폴더를 찾을 수 없습니다" }, false],
    ["the reason on another code", { code: "IO", message: "m", reason: "notAnswering" }, false],
    ["another program holding the storage", { code: "FILE_IN_USE", message: "m" }, false],
    ["text", "Command x not found", false],
    ["nothing", undefined, false],
    ["null", null, false],
  ])("%s", (_what, failure, expected) => {
    expect(isNotAnswering(failure)).toBe(expected);
  });
});
