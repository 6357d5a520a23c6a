// Stored images in the real app: a page stores an image through the raw
// body channel and shows it through the memoimg scheme, as the editor and
// the image viewer do: the file itself, a wide image's preview, and a
// missing image.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { invoke, startApp, stopApp } from "../lib/app.mjs";
import { keepConfig } from "../lib/config.mjs";
import { png } from "../lib/png.mjs";
import { waitFor } from "../lib/webdriver.mjs";

describe("stored images through the memoimg scheme", () => {
  let session;
  let restoreConfig;
  const storage = `${process.env.HOME}/e2e-images`;

  // Loads an address as an image element of the page, as the editor does:
  // the picture's size when it shows, -1 when the load fails. (The page's
  // policy lets it show images of the scheme but not fetch them, so the
  // bytes and headers are checked through the picture and the cache file.)
  const show = (url) =>
    session.execute(
      `const [url] = arguments;
       return new Promise((resolve) => {
         const img = new Image();
         img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
         img.onerror = () => resolve(-1);
         img.src = url;
       });`,
      [url],
    );

  // Stores bytes as the editor does with a pasted image: the folder, a zero
  // byte, the image, as a raw body.
  const store = async (bytes) => {
    const body = [0, ...bytes];
    const reply = await invoke(session, "import_image_data", { bytes: body });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    return reply.value;
  };

  before(async () => {
    restoreConfig = keepConfig();
    rmSync(storage, { recursive: true, force: true });
    mkdirSync(storage, { recursive: true });
    session = await startApp();
    await waitFor(() => session.execute("return typeof window.__velloxClient === 'object'"), {
      what: "the page's client",
    });
    const opened = await invoke(session, "open_storage", { path: storage, createIfEmpty: true });
    assert.equal(opened.ok, true, JSON.stringify(opened));
  });

  after(async () => {
    await stopApp(session);
    restoreConfig();
    rmSync(storage, { recursive: true, force: true });
  });

  test("an image stored from the page shows through both routes", async () => {
    const { fileName, link } = await store(png(3, 2));
    assert.match(fileName, /^[0-9a-f]{16}\.png$/);
    assert.equal(link, `.assets/${fileName}`);
    assert.deepEqual(await show(`memoimg://localhost/original/${fileName}`), [3, 2]);
    assert.deepEqual(await show(`memoimg://localhost/preview/${fileName}`), [3, 2]);
    assert.deepEqual(readFileSync(`${storage}/.assets/${fileName}`), png(3, 2));
  });

  test("a wide image is previewed through its lossless WebP copy and shown whole as the original", async () => {
    const { fileName } = await store(png(1700, 4));
    assert.deepEqual(await show(`memoimg://localhost/original/${fileName}`), [1700, 4]);
    assert.deepEqual(await show(`memoimg://localhost/preview/${fileName}`), [1600, 4]);
    // The cache folder holds other things of the storage too (the search
    // index's), and the copy may still be on its way to the disk while the
    // preview is already shown.
    const cache = `${process.env.XDG_CACHE_HOME}/Vellox/cache`;
    const name = `${fileName.replace(/\.png$/, "")}_1600.webp`;
    let found;
    for (let tries = 0; tries < 50 && !found; tries++) {
      found = readdirSync(cache)
        .map((id) => `${cache}/${id}/thumbs/${name}`)
        .find((path) => existsSync(path));
      if (!found) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.ok(found, `no preview copy ${name} under ${cache}`);
    const thumb = readFileSync(found);
    assert.equal(thumb.subarray(0, 4).toString("latin1"), "RIFF");
    assert.equal(thumb.subarray(12, 16).toString("latin1"), "VP8L");
  });

  test("an image whose name no preview copy can be named after is previewed at full size", async () => {
    // Copied into the folder by hand, say: a stem with a dot in it.
    mkdirSync(`${storage}/.assets`, { recursive: true });
    writeFileSync(`${storage}/.assets/사진.2024.png`, png(1700, 4));
    const url = `memoimg://localhost/preview/${encodeURIComponent("사진.2024.png")}`;
    assert.deepEqual(await show(url), [1700, 4]);
  });

  test("a missing image and a malformed address do not show", async () => {
    assert.equal(await show("memoimg://localhost/original/0000000000000000.png"), -1);
    assert.equal(await show("memoimg://localhost/preview/0000000000000000.png"), -1);
    assert.equal(await show("memoimg://localhost/thumb/x.png"), -1);
  });
});
