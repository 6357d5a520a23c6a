// Jobs that run once the storage is ready and again on every new local day.
import { storageWritesHeld } from "./storageHold";

export type DayJob = () => Promise<unknown> | unknown;

const jobs = new Set<DayJob>();
let lastRunDay: string | null = null;
let running: Promise<void> | null = null;

export const DAY_CHECK_INTERVAL_MS = 60_000;

export function dayKey(now: Date): string {
  const y = String(now.getFullYear()).padStart(4, "0");
  const m = String(now.getMonth() + 1).padStart(2, "0");
  const d = String(now.getDate()).padStart(2, "0");
  return `${y}-${m}-${d}`;
}

export function registerDayJob(job: DayJob): () => void {
  jobs.add(job);
  return () => {
    jobs.delete(job);
  };
}

/** Runs every job in order behind any run in progress; a failing job is skipped. */
export function runDayJobs(now: Date = new Date()): Promise<void> {
  lastRunDay = dayKey(now);
  const before = running;
  const run: Promise<void> = (async () => {
    if (before) await before;
    for (const job of [...jobs]) {
      try {
        await job();
      } catch {
        // the next job and the next day still run
      }
    }
  })();
  running = run;
  void run.finally(() => {
    if (running === run) running = null;
  });
  return run;
}

export function checkDayChange(now: Date = new Date()): void {
  if (lastRunDay === null || lastRunDay === dayKey(now)) return;
  // The day's jobs write into the storage: not while it is being rewritten.
  if (storageWritesHeld()) return;
  void runDayJobs(now);
}

/** Looks for a new day every minute, on focus and on becoming visible. */
export function watchDayChange(win: Window = window): () => void {
  const check = () => checkDayChange(new Date());
  const onVisibility = () => {
    if (win.document.visibilityState === "visible") check();
  };
  const interval = win.setInterval(check, DAY_CHECK_INTERVAL_MS);
  win.addEventListener("focus", check);
  win.document.addEventListener("visibilitychange", onVisibility);
  return () => {
    win.clearInterval(interval);
    win.removeEventListener("focus", check);
    win.document.removeEventListener("visibilitychange", onVisibility);
  };
}

/** For tests: forget the jobs and the last day. */
export function resetDayJobs(): void {
  jobs.clear();
  lastRunDay = null;
  running = null;
}
