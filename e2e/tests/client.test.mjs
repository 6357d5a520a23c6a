// The pages' command client against the real shell: answers arrive as the
// client's values, and every kind of failure the shell or the back end
// produces becomes an ApiError. Test builds hand the client to the tests as
// window.__velloxClient.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { startApp, stopApp } from "../lib/app.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const FALLBACK_MESSAGE = "알 수 없는 오류가 발생했습니다";

describe("command client", () => {
  let session;

  // One call through the client, settled either way; a rejection is
  // described by what the pages read of it.
  const call = (command, args) =>
    session.execute(
      `const [command, args] = arguments;
       const { callCommand, ApiError } = window.__velloxClient;
       return callCommand(command, args).then(
         (value) => ({ ok: true, value }),
         (e) => ({
           ok: false,
           isApiError: e instanceof ApiError && e instanceof Error,
           name: e.name,
           code: e.code,
           message: e.message,
           command: e.command,
           hasDetail: "detail" in e,
           detail: e.detail,
         }));`,
      [command, args],
    );

  before(async () => {
    session = await startApp();
    await waitFor(() => session.execute("return typeof window.__velloxClient === 'object'"), {
      what: "the page's client",
    });
  });

  after(() => stopApp(session));

  test("app_version answers the version", async () => {
    assert.deepEqual(await call("app_version"), { ok: true, value: "1.1.0" });
  });

  test("an unknown command rejects with an ApiError carrying the shell's text as detail", async () => {
    for (const name of ["x", "no_such_command"]) {
      assert.deepEqual(
        await call(name),
        {
          ok: false,
          isApiError: true,
          name: "ApiError",
          code: "UNKNOWN",
          message: FALLBACK_MESSAGE,
          command: name,
          hasDetail: true,
          detail: `Command ${name} not found`,
        },
        name,
      );
    }
  });

  test("a call the permission table refuses becomes an ApiError the same way", async () => {
    assert.deepEqual(await call("window:start_dragging"), {
      ok: false,
      isApiError: true,
      name: "ApiError",
      code: "UNKNOWN",
      message: FALLBACK_MESSAGE,
      command: "window:start_dragging",
      hasDetail: true,
      detail: "Command window:start_dragging not allowed by ACL",
    });
  });

  test("an error record of the back end keeps its code and message", async () => {
    // No storage is connected, so a memo cannot be read.
    const answer = await call("read_memo_content", { path: "a.md" });
    assert.equal(answer.ok, false);
    assert.equal(answer.isApiError, true);
    assert.equal(answer.command, "read_memo_content");
    assert.equal(answer.code, "STORAGE_MISSING", JSON.stringify(answer));
    assert.notEqual(answer.message, FALLBACK_MESSAGE);
  });

  // The pages label their own failures with it; the error class must be the
  // one the client throws, or an ApiError would be wrapped again.
  test("toApiError passes a call's ApiError through unchanged and labels anything else", async () => {
    const result = await session.execute(
      `const { callCommand, toApiError, ApiError } = window.__velloxClient;
       return callCommand("x").catch((e) => {
         const again = toApiError(e, "listen");
         const text = toApiError("Command y not found", "listen");
         return {
           same: again === e,
           command: again.command,
           text: { isApiError: text instanceof ApiError, code: text.code, command: text.command, detail: text.detail },
         };
       });`,
    );
    assert.deepEqual(result, {
      same: true,
      command: "x",
      text: { isApiError: true, code: "UNKNOWN", command: "listen", detail: "Command y not found" },
    });
  });
});
