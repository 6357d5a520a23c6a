// A suite's own app on a storage of its own: the storage made from the
// memos given before the suite, the settings file kept and given back, and
// the app stopped and the folders removed after it. Tests reach the running
// app as `app.session`; a test that restarts the app puts the new session
// there, and it is the one stopped at the end.
import { after, before } from "node:test";

import { stopApp } from "./app.mjs";
import { keepConfig } from "./config.mjs";
import { removeTree } from "./mounts.mjs";
import { rowSelector, startOnStorage, storageAtStart, waitForSelector } from "./page.mjs";

/**
 * options: `args` for the app; `alsoRemove`, folders or files removed before
 * and after (never through a drive mounted in them); `made`, run once the storage is made, before the app starts;
 * `firstRow`, a tree row waited for after the start; `started`, run with the
 * session once it is up.
 */
export function appOnStorage(storage, memos, { args = [], alsoRemove = [], made, firstRow, started } = {}) {
  const app = { session: undefined };
  let restoreConfig;
  const removeAll = () => {
    for (const path of [storage, ...alsoRemove]) removeTree(path);
  };

  before(async () => {
    restoreConfig = keepConfig();
    removeAll();
    storageAtStart(storage, memos);
    await made?.();
    app.session = await startOnStorage(storage, args);
    if (firstRow !== undefined) await waitForSelector(app.session, rowSelector(firstRow), "the tree");
    await started?.(app.session);
  });

  after(async () => {
    await stopApp(app.session);
    removeAll();
    restoreConfig();
  });

  return app;
}
