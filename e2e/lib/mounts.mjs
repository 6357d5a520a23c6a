// Taking away what a test mounted (drives, an overlay) and removing folders
// without ever removing through a mount: a folder is removed only once the
// mount table (/proc/self/mountinfo) shows nothing mounted at it or below
// it, and a mount point itself only with rmdir, so that a drive that could
// not be unmounted keeps its files. No dependency on the app: run.sh uses it
// too (remove-tree.mjs).
import { spawnSync } from "node:child_process";
import { readFileSync, readdirSync, realpathSync, rmSync, rmdirSync } from "node:fs";
import { resolve } from "node:path";

// The table writes a space, tab, newline or backslash in a path as \ooo.
const unescape = (field) => field.replace(/\\([0-3][0-7][0-7])/g, (_, octal) => String.fromCharCode(parseInt(octal, 8)));

/** Every mount point, in the table's order (a mount after the ones it lies on or over). */
export function mountPoints() {
  return readFileSync("/proc/self/mountinfo", "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => unescape(line.split(" ")[4]));
}

function absolute(path) {
  try {
    return realpathSync(path);
  } catch {
    return resolve(path);
  }
}

/** The mounts at path or below it, the last mounted first (a mount over another, or inside it, before it). */
export function mountsAtOrBelow(path) {
  const top = absolute(path);
  const inside = top === "/" ? "/" : `${top}/`;
  return mountPoints()
    .filter((point) => point === top || point.startsWith(inside))
    .reverse();
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/**
 * Takes away every mount at path or below it, each as a desktop's eject
 * does (umount, which refuses while anything has a file open there: a
 * program that has just ended may hold one a moment longer), tried again
 * until `wait` ms have passed; then lazily (umount -l: gone from the tree at
 * once, let go of by the kernel once the last file open there is closed).
 * Answers what was taken away and how: [{ point, lazily }].
 */
export async function unmountAll(path, { wait = 60000, interval = 100 } = {}) {
  const end = performance.now() + wait;
  const taken = [];
  for (;;) {
    const [point] = mountsAtOrBelow(path);
    if (point === undefined) return taken;
    if (spawnSync("umount", [point], { stdio: "ignore" }).status === 0) {
      taken.push({ point, lazily: false });
    } else if (performance.now() < end) {
      await sleep(interval);
    } else {
      const lazy = spawnSync("umount", ["-l", point], { encoding: "utf8" });
      if (lazy.status !== 0) throw new Error(`umount -l ${point} failed: ${lazy.stderr.trim()}`);
      taken.push({ point, lazily: true });
    }
  }
}

/**
 * A folder a test mounted drives at, removed once they are taken away
 * (unmountAll, with its options): with rmdir, never recursively. A folder
 * that holds files of its own then (written where the drive was not) is
 * left in place and named. Answers what unmountAll answered.
 */
export async function removeMountPoint(point, options) {
  const taken = await unmountAll(point, options);
  const left = mountsAtOrBelow(point);
  if (left.length > 0) throw new Error(`still mounted: ${left.join(", ")}; ${point} is left in place`);
  try {
    rmdirSync(point);
  } catch (error) {
    if (error.code === "ENOENT") return taken;
    if (error.code === "ENOTEMPTY") {
      throw new Error(`${point} holds ${readdirSync(point).join(", ")} with no drive mounted there; left in place`);
    }
    throw error;
  }
  return taken;
}

/** A folder and everything in it removed; refused, removing nothing, while anything is mounted at it or below it. */
export function removeTree(path) {
  const mounted = mountsAtOrBelow(path);
  if (mounted.length > 0) throw new Error(`${mounted.join(", ")} mounted in ${path}: nothing removed`);
  rmSync(path, { recursive: true, force: true });
}
