import { describe, expect, it } from "vitest";
import { ApiError, callCommand, toApiError } from "../shared";
import { AUTOMATION_CLIENT_KEY, exposeClientForAutomation } from "./automation";
import { storageChainsSettled } from "./layout/chain";

describe("exposeClientForAutomation", () => {
  it("hands the client to a view that WebDriver drives", () => {
    const target = { navigator: { webdriver: true } };
    expect(exposeClientForAutomation(target)).toBe(true);
    const client = (target as Record<string, unknown>)[AUTOMATION_CLIENT_KEY];
    expect(client).toStrictEqual({ callCommand, toApiError, ApiError, storageChainsSettled });
    expect(Object.isFrozen(client)).toBe(true);
  });

  it.each([
    ["webdriver false", { navigator: { webdriver: false } }],
    ["webdriver absent", { navigator: {} }],
    ["a truthy non-boolean", { navigator: { webdriver: "true" as unknown as boolean } }],
    ["no navigator", {}],
  ])("leaves the window alone with %s", (_what, target) => {
    expect(exposeClientForAutomation(target)).toBe(false);
    expect(AUTOMATION_CLIENT_KEY in target).toBe(false);
  });
});
