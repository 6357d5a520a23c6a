// Jobs that run once the storage is ready and again on every new local day.
import { createStore } from "../../shared";
import { storageWritesHeld } from "./storageHold";

export type DayJob = () => Promise<unknown> | unknown;

// The registered jobs in their order, the local day they last ran for and
// the run that the next one waits behind.
const dayJobsStore = createStore<{
  jobs: ReadonlySet<DayJob>;
  lastRunDay: string | null;
  running: Promise<void> | null;
}>({ jobs: new Set(), lastRunDay: null, running: null });

export const DAY_CHECK_INTERVAL_MS = 60_000;

export function dayKey(now: Date): string {
  const y = String(now.getFullYear()).padStart(4, "0");
  const m = String(now.getMonth() + 1).padStart(2, "0");
  const d = String(now.getDate()).padStart(2, "0");
  return `${y}-${m}-${d}`;
}

export function registerDayJob(job: DayJob): () => void {
  dayJobsStore.setState({ jobs: new Set(dayJobsStore.getState().jobs).add(job) });
  return () => {
    const jobs = new Set(dayJobsStore.getState().jobs);
    jobs.delete(job);
    dayJobsStore.setState({ jobs });
  };
}

/** Runs every job in order behind any run in progress; a failing job is skipped. */
export function runDayJobs(now: Date = new Date()): Promise<void> {
  const before = dayJobsStore.getState().running;
  dayJobsStore.setState({ lastRunDay: dayKey(now) });
  const run: Promise<void> = (async () => {
    if (before) await before;
    for (const job of dayJobsStore.getState().jobs) {
      try {
        await job();
      } catch {
        // the next job and the next day still run
      }
    }
  })();
  dayJobsStore.setState({ running: run });
  void run.finally(() => {
    if (dayJobsStore.getState().running === run) dayJobsStore.setState({ running: null });
  });
  return run;
}

export function checkDayChange(now: Date = new Date()): void {
  const { lastRunDay } = dayJobsStore.getState();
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
