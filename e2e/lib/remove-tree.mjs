// node remove-tree.mjs <folder>
//
// run.sh's last step: the run's temporary folder removed, whatever a test
// that was stopped at its limit left there. What is mounted in it is taken
// away first (waited for while busy, lazily at last), the loop devices that
// read image files in it are let go of, and the folder is removed only once
// nothing is mounted in it any more; else it is left and named.
import { readFileSync, readdirSync } from "node:fs";
import { spawnSync } from "node:child_process";

import { removeTree, unmountAll } from "./mounts.mjs";

const folder = process.argv[2];
if (!folder) {
  console.error("usage: node remove-tree.mjs <folder>");
  process.exit(2);
}

try {
  for (const { point, lazily } of await unmountAll(folder)) {
    console.error(`e2e: ${point} was still mounted at the end${lazily ? ", and busy: unmounted lazily" : ""}`);
  }
  for (const name of readdirSync("/sys/block").filter((n) => n.startsWith("loop"))) {
    let backing;
    try {
      backing = readFileSync(`/sys/block/${name}/loop/backing_file`, "utf8").trim();
    } catch {
      continue; // not attached
    }
    if (backing.startsWith(`${folder}/`)) spawnSync("losetup", ["-d", `/dev/${name}`], { stdio: "ignore" });
  }
  removeTree(folder);
} catch (error) {
  console.error(`e2e: ${folder} is left in place: ${error.message}`);
  process.exit(1);
}
