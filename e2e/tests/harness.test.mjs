// What the tests stand on: run.sh ends a test file that runs past its limit,
// with what the file started (the app among it), names it and goes on to
// the next file; and a folder a test mounted a drive at is removed only once
// the drive is unmounted (waited for while busy, lazily at last), with
// rmdir, so that the drive's files are never removed through it.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { after, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { instanceRunning } from "../lib/app.mjs";
import { mountsAtOrBelow, removeMountPoint, removeTree } from "../lib/mounts.mjs";
import { waitFor } from "../lib/webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const RUN = `${here}/../run.sh`;
const LIB = `${here}/../lib`;

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

describe("a test file past its limit", () => {
  const dir = mkdtempSync(`${process.env.HOME}/runner-`);
  after(() => rmSync(dir, { recursive: true, force: true }));

  // run.sh's loop over the files, with a limit of its own, inside this
  // run's display and bus: its exit code and what it wrote.
  async function runFiles(files, limit) {
    const out = `${dir}/out`;
    mkdirSync(out, { recursive: true });
    // (Without the variable by which node's test runner tells the files it
    // runs that they run under it: the files run here are not this file's.)
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const child = spawn(RUN, ["--inside", ...files], {
      env: { ...env, VELLOX_E2E_LIMIT: String(limit), VELLOX_E2E_OUT: out },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    const code = await new Promise((resolve) => child.on("exit", resolve));
    return { code, output };
  }

  test("is stopped with the processes and the app it started and named; the next file runs; the run fails", async () => {
    // The first file starts the app and a process of its own, then hangs;
    // the second starts the app through the driver as well, and passes.
    const hangs = `${dir}/hangs.test.mjs`;
    const passes = `${dir}/passes.test.mjs`;
    writeFileSync(
      hangs,
      `import { spawn } from "node:child_process";
       import { writeFileSync } from "node:fs";
       import { test } from "node:test";
       import { instancePid, startApp } from "${LIB}/app.mjs";
       test("hangs", async () => {
         await startApp();
         const child = spawn("sleep", ["3600"], { stdio: "ignore" });
         writeFileSync("${dir}/pids", JSON.stringify({ app: await instancePid(), child: child.pid }));
         await new Promise(() => setInterval(() => {}, 1000));
       });`,
    );
    writeFileSync(
      passes,
      `import { writeFileSync } from "node:fs";
       import { test } from "node:test";
       import { startApp, stopApp } from "${LIB}/app.mjs";
       test("passes", async () => {
         await stopApp(await startApp());
         writeFileSync("${dir}/passed", "");
       });`,
    );
    // A loaded machine may take longer than the limit to start the app:
    // then again with twice the limit.
    let limit = 20;
    let code;
    let output;
    for (;;) {
      rmSync(`${dir}/pids`, { force: true });
      rmSync(`${dir}/passed`, { force: true });
      ({ code, output } = await runFiles([hangs, passes], limit));
      if (existsSync(`${dir}/pids`) || limit >= 320) break;
      limit *= 2;
    }

    assert.ok(existsSync(`${dir}/pids`), `the app did not start before the limit:\n${output}`);
    assert.equal(code, 1, output);
    assert.match(output, new RegExp(`e2e: ${hangs} ran past its limit of ${limit} s and was stopped`));
    assert.match(output, new RegExp(`ran past the limit of ${limit} s and stopped: ${hangs}\n`));
    assert.doesNotMatch(output, /e2e: failed:/);
    assert.ok(existsSync(`${dir}/passed`), `the next file did not run:\n${output}`);
    const { app, child } = JSON.parse(readFileSync(`${dir}/pids`, "utf8"));
    await waitFor(() => !alive(child), { what: "the file's own process to end" });
    await waitFor(() => !alive(app), { what: "the app the file started to end" });
    assert.equal(await instanceRunning(), false);
  });
});

const run = (command, args, options = {}) => spawnSync(command, args, { stdio: "ignore", ...options }).status;

describe("a folder a drive was mounted at", { skip: process.getuid?.() !== 0 ? "mounting needs root" : false }, () => {
  const dir = mkdtempSync(`${process.env.HOME}/mounts-`);
  after(() => removeTree(dir));

  // The drive stands in as a folder bound at the mount point: its files
  // stay in the folder, where a removal through the mount point would take
  // them.
  const plugIn = (name) => {
    const drive = `${dir}/${name}.drive`;
    const point = `${dir}/${name}`;
    mkdirSync(drive);
    writeFileSync(`${drive}/메모.md`, "드라이브의 메모");
    mkdirSync(point);
    assert.equal(run("mount", ["--bind", drive, point]), 0, "mount --bind");
    return { drive, point };
  };
  // A process whose current folder lies on the drive: umount refuses while it runs.
  const holder = (point) => spawn("sleep", ["3600"], { cwd: point, stdio: "ignore" });
  const ended = (child) =>
    new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) resolve();
      else child.on("exit", resolve);
    });

  const cases = [
    { what: "nothing holds it: unmounted at once", held: "no", lazily: false },
    { what: "held a moment after the test: waited for, then unmounted", held: "a moment", lazily: false },
    { what: "held throughout: unmounted lazily once the wait is over", held: "throughout", lazily: true },
    { what: "two drives mounted over each other: both taken away", held: "no", stacked: true, lazily: false },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const name = c.what.slice(0, c.what.indexOf(":"));
      const { drive, point } = plugIn(name);
      let over;
      if (c.stacked) {
        over = `${dir}/${name}.over`;
        mkdirSync(over);
        writeFileSync(`${over}/위의 메모.md`, "위에 꽂은 드라이브의 메모");
        assert.equal(run("mount", ["--bind", over, point]), 0, "mount --bind over it");
      }
      const child = c.held === "no" ? null : holder(point);
      if (c.held === "a moment") setTimeout(() => child.kill(), 1000);
      try {
        const taken = await removeMountPoint(point, { wait: c.held === "throughout" ? 1000 : 60000 });
        assert.deepEqual(
          taken,
          (c.stacked ? [point, point] : [point]).map((p) => ({ point: p, lazily: c.lazily })),
        );
        assert.equal(existsSync(point), false, "the mount point is left");
        assert.deepEqual(mountsAtOrBelow(dir), []);
        assert.equal(readFileSync(`${drive}/메모.md`, "utf8"), "드라이브의 메모");
        if (over) assert.equal(readFileSync(`${over}/위의 메모.md`, "utf8"), "위에 꽂은 드라이브의 메모");
        if (c.held === "throughout") {
          // The holder still sees the drive where it was.
          assert.equal(readFileSync(`/proc/${child.pid}/cwd/메모.md`, "utf8"), "드라이브의 메모");
        }
      } finally {
        child?.kill();
        if (child) await ended(child);
      }
    });
  }

  test("one that holds files of its own once the drive is away is left in place and named", async () => {
    const { point } = plugIn("빈 자리 아님");
    assert.equal(run("umount", [point]), 0);
    writeFileSync(`${point}/자리에 쓴 것`, "");
    await assert.rejects(removeMountPoint(point), /자리에 쓴 것 with no drive mounted there; left in place/);
    assert.ok(existsSync(`${point}/자리에 쓴 것`));
  });

  test("a folder with a drive mounted below it is not removed at all", () => {
    const { drive, point } = plugIn("안쪽");
    try {
      assert.throws(() => removeTree(dir), /mounted in .*: nothing removed/);
      assert.equal(readFileSync(`${drive}/메모.md`, "utf8"), "드라이브의 메모");
      assert.equal(readFileSync(`${point}/메모.md`, "utf8"), "드라이브의 메모");
    } finally {
      run("umount", [point]);
    }
  });
});

// The helpers that read the display list its top-level windows and look at
// each: a window another client destroys in between (a dialog closing, an
// app quitting while a screenshot is taken) is not there, never an error
// that ends the helper.
describe("the display's helpers beside windows that come and go", () => {
  const dir = mkdtempSync(`${process.env.HOME}/display-`);
  after(() => removeTree(dir));

  test("read the screen and describe windows without failing", async () => {
    const flash = `${dir}/x11-flash`;
    const flags = spawnSync("pkg-config", ["--cflags", "--libs", "x11"], { encoding: "utf8" }).stdout.trim().split(/\s+/);
    assert.equal(run("cc", ["-O2", "-o", flash, `${here}/fixtures/x11-flash.c`, ...flags.filter(Boolean)]), 0, "cc");
    const rect = [40, 30, 320, 200].map(String);
    const flasher = spawn(flash, [...rect, "600"], { stdio: "ignore" });
    try {
      // On the earlier helpers about half of these calls ended on BadWindow.
      for (let i = 0; i < 60; i++) {
        const shot = spawnSync(process.env.VELLOX_X11_SHOT, rect, { encoding: "buffer" });
        assert.equal(shot.status, 0, `x11-shot, call ${i + 1}: ${shot.stderr}`);
        assert.ok(shot.stdout.subarray(1, 4).equals(Buffer.from("PNG")), "a PNG");
        const described = spawnSync(process.env.VELLOX_X11_WINDOW, ["describe", String(process.pid), "없는 창"], {
          encoding: "utf8",
        });
        assert.equal(described.status, 2, `x11-window, call ${i + 1}: ${described.stderr}`);
      }
    } finally {
      flasher.kill();
    }
  });
});
