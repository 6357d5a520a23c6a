import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { ApiError, FALLBACK_MESSAGE } from "./apiError";
import { MISSING_BRIDGE_TEXT } from "./bridge";
import { callCommand, runCommand } from "./callCommand";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(removeFakeBridge);

describe("callCommand", () => {
  it("sends the name with the arguments and resolves to the answer", async () => {
    bridge.invoke.mockResolvedValueOnce({ lines: ["# 제목"], title: "# 제목" });
    await expect(callCommand("read_memo_content", { path: "a.md" })).resolves.toEqual({
      lines: ["# 제목"],
      title: "# 제목",
    });
    expect(bridge.invoke.mock.calls).toStrictEqual([["read_memo_content", { path: "a.md" }]]);
  });

  it("sends an empty object when a command takes no arguments", async () => {
    await callCommand("app_version");
    expect(bridge.invoke.mock.calls).toStrictEqual([["app_version", {}]]);
  });

  it.each([
    ["an error record", { code: "DUPLICATE_NAME", message: "같은 이름", detail: "a" }, "DUPLICATE_NAME", "같은 이름"],
    ["a plain-text refusal", "Command x not allowed by ACL", "UNKNOWN", FALLBACK_MESSAGE],
  ])("turns %s into an ApiError labelled with the command", async (_what, rejection, code, message) => {
    bridge.invoke.mockRejectedValueOnce(rejection);
    const error = await callCommand("create_folder", { parent: "", name: "a" }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ code, message, command: "create_folder" });
  });

  it("turns a synchronous throw of the bridge into an ApiError", async () => {
    bridge.invoke.mockImplementationOnce(() => {
      throw new Error("posted to a closed view");
    });
    await expect(callCommand("load_tree")).rejects.toMatchObject({
      name: "ApiError",
      code: "UNKNOWN",
      command: "load_tree",
      detail: "posted to a closed view",
    });
  });

  it("rejects with an ApiError when the page has no bridge", async () => {
    removeFakeBridge();
    await expect(callCommand("app_version")).rejects.toMatchObject({
      code: "UNKNOWN",
      command: "app_version",
      detail: MISSING_BRIDGE_TEXT,
    });
  });
});

describe("runCommand", () => {
  it("resolves to nothing whatever the answer", async () => {
    bridge.invoke.mockResolvedValueOnce(null);
    await expect(runCommand("backup_cancel")).resolves.toBeUndefined();
  });
});
