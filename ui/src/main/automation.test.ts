import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBackend, backendError, type FakeBackend } from "../test/fakeBackend";
import { removeFakeBridge } from "../test/fakeBridge";
import { AUTOMATION_CLIENT_KEY, type AutomationClient, exposeClientForAutomation } from "./automation";

/** A window as WebDriver drives it, with the client the page put on it. */
function drivenWindow(): { target: object; client: AutomationClient } {
  const target = { navigator: { webdriver: true } };
  expect(exposeClientForAutomation(target)).toBe(true);
  return { target, client: (target as Record<string, unknown>)[AUTOMATION_CLIENT_KEY] as AutomationClient };
}

describe("a page that WebDriver drives", () => {
  let backend: FakeBackend;
  beforeEach(() => {
    backend = installFakeBackend({
      read_memo_content: ({ path }) => ({ lines: [`# ${String(path)}`], title: `# ${String(path)}` }),
      create_folder: () => {
        throw backendError("DUPLICATE_NAME", "같은 이름의 폴더가 있습니다", "장보기");
      },
    });
  });
  afterEach(removeFakeBridge);

  it("reaches the back end through the client: answers come back, failures arrive as the client's ApiError", async () => {
    const { client } = drivenWindow();
    await expect(client.callCommand("read_memo_content", { path: "a.md" })).resolves.toEqual({
      lines: ["# a.md"],
      title: "# a.md",
    });
    expect(backend.callsOf("read_memo_content")).toStrictEqual([{ path: "a.md" }]);

    const failure = await client.callCommand("create_folder", { parent: "", name: "장보기" }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(client.ApiError);
    expect(failure).toMatchObject({ code: "DUPLICATE_NAME", command: "create_folder", detail: "장보기" });
  });

  it("turns what a script caught into the client's ApiError, keeping one that already is", () => {
    const { client } = drivenWindow();
    const converted = client.toApiError({ code: "NOT_FOUND", message: "없습니다" }, "open_storage");
    expect(converted).toBeInstanceOf(client.ApiError);
    expect(converted).toMatchObject({ code: "NOT_FOUND", message: "없습니다", command: "open_storage" });
    expect(client.toApiError(converted, "other")).toBe(converted);
  });

  it("says that no connection's start has ended while none has run", () => {
    expect(drivenWindow().client.storageChainsSettled()).toBe(false);
  });

  it("keeps the client where scripts find it: not replaced, not removed, not listed among the window's keys", () => {
    const { target, client } = drivenWindow();
    const slot = target as Record<string, unknown>;
    expect(() => {
      slot[AUTOMATION_CLIENT_KEY] = {};
    }).toThrow(TypeError);
    expect(() => delete slot[AUTOMATION_CLIENT_KEY]).toThrow(TypeError);
    expect(() => {
      (client as unknown as Record<string, unknown>).callCommand = () => null;
    }).toThrow(TypeError);
    expect(slot[AUTOMATION_CLIENT_KEY]).toBe(client);
    expect(Object.keys(target)).not.toContain(AUTOMATION_CLIENT_KEY);
    // Nothing more than these reaches a script.
    expect(Object.keys(client).sort()).toEqual(["ApiError", "callCommand", "sessionMemos", "storageChainsSettled", "toApiError"]);
    expect(Object.isFrozen(client)).toBe(true);
  });
});

describe("a page that WebDriver does not drive", () => {
  it.each([
    ["webdriver false", { navigator: { webdriver: false } }],
    ["webdriver absent", { navigator: {} }],
    ["a truthy non-boolean", { navigator: { webdriver: "true" as unknown as boolean } }],
    ["no navigator", {}],
  ])("gets nothing with %s", (_what, target) => {
    expect(exposeClientForAutomation(target)).toBe(false);
    expect(AUTOMATION_CLIENT_KEY in target).toBe(false);
  });
});
