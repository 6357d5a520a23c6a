// How much slower than a quiet machine this one runs now, for the limits of
// the tests' waits and of each test file (run.sh): the processes waiting to
// run per core (the load average of the last minute over the cores this
// process may run on), at least 1 and at most MOST_SLOWDOWN. A load that
// cannot be read counts as the most. The limits end a wait that would never
// end, and name it; they are not there to time the app.
import { readFileSync } from "node:fs";
import { availableParallelism } from "node:os";

export const MOST_SLOWDOWN = 12;

export function slowdown() {
  let load;
  try {
    load = Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]);
  } catch {
    return MOST_SLOWDOWN;
  }
  if (!Number.isFinite(load)) return MOST_SLOWDOWN;
  return Math.min(MOST_SLOWDOWN, Math.max(1, load / availableParallelism()));
}

/** ms, as long again as the machine is slower now. */
export const scaled = (ms) => Math.round(ms * slowdown());
