import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { ApiError } from "./apiError";
import { OPEN_DIALOG_LABEL, START_DRAGGING_LABEL, pickBackupArchive, pickFolder, startDragging } from "./shellServices";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(removeFakeBridge);

const archiveFilter = [{ name: "Vellox 백업", extensions: ["zip"] }];

describe("pickers", () => {
  it.each([
    ["pickFolder", pickFolder, "/home/u", { directory: true, multiple: false, defaultPath: "/home/u" }],
    ["pickFolder without a default", pickFolder, undefined, { directory: true, multiple: false }],
    ["pickFolder with a null default", pickFolder, null, { directory: true, multiple: false }],
    [
      "pickBackupArchive",
      pickBackupArchive,
      "/b",
      { directory: false, multiple: false, defaultPath: "/b", filters: archiveFilter },
    ],
    ["pickBackupArchive without a default", pickBackupArchive, undefined, { directory: false, multiple: false, filters: archiveFilter }],
  ])("%s opens the dialog with its options", async (_what, pick, defaultPath, options) => {
    await pick(defaultPath);
    expect(bridge.dialog.mock.calls).toStrictEqual([[options]]);
  });

  it.each([
    ["a path", "/home/u/메모", "/home/u/메모"],
    ["cancel", null, null],
    ["nothing", undefined, null],
    ["a list", ["/a", "/b"], null],
    ["a one-element list", ["/a"], null],
  ])("answers %s as %j", async (_what, answer, expected) => {
    bridge.dialog.mockResolvedValue(answer);
    await expect(pickFolder("/")).resolves.toBe(expected);
    await expect(pickBackupArchive("/")).resolves.toBe(expected);
  });

  it.each([
    ["pickFolder", pickFolder],
    ["pickBackupArchive", pickBackupArchive],
  ])("%s turns a failure into an ApiError with the dialog's label", async (_what, pick) => {
    bridge.dialog.mockRejectedValueOnce("Command dialog:open not allowed by ACL");
    const error = await pick("/").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ code: "UNKNOWN", command: OPEN_DIALOG_LABEL });
  });
});

describe("startDragging", () => {
  it("asks the shell and labels a refusal", async () => {
    await startDragging();
    expect(bridge.startDragging).toHaveBeenCalledTimes(1);
    bridge.startDragging.mockRejectedValueOnce("not allowed");
    await expect(startDragging()).rejects.toMatchObject({ code: "UNKNOWN", command: START_DRAGGING_LABEL });
  });
});
