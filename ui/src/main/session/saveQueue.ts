// One serial chain through which every memo save, title rename and file
// change of the page runs. Changes are written about a second after typing
// pauses, never while an input method composes (for at most three seconds),
// and retried while they fail: every ten seconds, or as often as the owner
// says for a failure of its kind.

export interface SaveResult {
  written: boolean;
  convertedToUtf8: boolean;
  imageLinkFixes?: { from: string; to: string }[];
}

export interface SaveQueueDeps {
  save: (key: string, lines: string[]) => Promise<SaveResult>;
  isComposing: () => boolean;
  onSaving: (key: string) => void;
  onSaved: (key: string, result: SaveResult) => void;
  onFailed: (key: string, error: unknown, retry: () => void) => void;
  onUnsavedChange: (unsaved: boolean) => void;
  /** false while the key's saves must wait (its storage is not the connected one) */
  canRun?: (key: string) => boolean;
  delayMs?: number;
  retryIntervalMs?: number;
  /**
   * The wait before the next try after the save of a key failed `inARow` times
   * running; undefined (or no such function) waits retryIntervalMs.
   */
  retryDelayMs?: (error: unknown, inARow: number) => number | undefined;
  composingDelayMs?: number;
}

interface Entry {
  version: number;
  savedVersion: number;
  read: () => string[];
  timer: ReturnType<typeof setTimeout> | null;
  retryTimer: ReturnType<typeof setTimeout> | null;
  waitingForComposition: boolean;
  composingTimer: ReturnType<typeof setTimeout> | null;
  lastError: unknown;
  /** how many saves of it failed since the last that went through */
  failuresInARow: number;
  /** when the last change was made, in the order of all changes */
  changeSeq: number;
}

export interface SaveFailure {
  path: string;
  error: unknown;
}

export class SaveQueue {
  readonly delayMs: number;
  readonly retryIntervalMs: number;
  readonly composingDelayMs: number;
  private readonly entries = new Map<string, Entry>();
  private readonly held = new Set<string>();
  private queue: Promise<void> = Promise.resolve();
  private notifiedUnsaved = false;
  private changeSeq = 0;

  constructor(private readonly deps: SaveQueueDeps) {
    this.delayMs = deps.delayMs ?? 1_000;
    this.retryIntervalMs = deps.retryIntervalMs ?? 10_000;
    this.composingDelayMs = deps.composingDelayMs ?? 3_000;
  }

  change(key: string, read: () => string[]): void {
    let entry = this.entries.get(key);
    if (!entry) {
      entry = {
        version: 0,
        savedVersion: 0,
        read,
        timer: null,
        retryTimer: null,
        waitingForComposition: false,
        composingTimer: null,
        lastError: undefined,
        failuresInARow: 0,
        changeSeq: 0,
      };
      this.entries.set(key, entry);
    }
    entry.version += 1;
    entry.read = read;
    entry.changeSeq = ++this.changeSeq;
    this.endCompositionWait(entry);
    this.clearTimer(entry, "timer");
    this.clearTimer(entry, "retryTimer");
    const e = entry;
    e.timer = setTimeout(() => this.due(key, e), this.delayMs);
    this.reportUnsaved();
  }

  compositionEnded(): void {
    for (const [key, entry] of this.entries) {
      if (!entry.waitingForComposition) continue;
      this.endCompositionWait(entry);
      this.enqueue(key);
    }
  }

  flush(key?: string): Promise<void> {
    const keys = key === undefined ? [...this.entries.keys()] : [key];
    for (const k of keys) {
      const entry = this.entries.get(k);
      if (!entry) continue;
      this.clearTimer(entry, "timer");
      this.clearTimer(entry, "retryTimer");
      this.endCompositionWait(entry);
      if (entry.version > entry.savedVersion) this.enqueue(k);
    }
    return this.queue;
  }

  /** Runs `operation` in the chain, after everything queued before it. */
  runExclusive<T>(operation: () => Promise<T> | T): Promise<T> {
    const result = this.queue.then(() => operation());
    this.queue = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }

  hold(key: string): void {
    this.held.add(key);
    const entry = this.entries.get(key);
    if (!entry) return;
    this.clearTimer(entry, "timer");
    this.clearTimer(entry, "retryTimer");
    this.endCompositionWait(entry);
  }

  release(key: string): Promise<void> {
    this.held.delete(key);
    return this.flush(key);
  }

  heldKeys(): string[] {
    return [...this.held];
  }

  isHeld(key: string): boolean {
    return this.held.has(key);
  }

  discard(key: string): void {
    this.held.delete(key);
    const entry = this.entries.get(key);
    if (entry) {
      this.clearTimer(entry, "timer");
      this.clearTimer(entry, "retryTimer");
      this.endCompositionWait(entry);
      this.entries.delete(key);
    }
    this.reportUnsaved();
  }

  /** Forgets every key and clears every timer: whoever owned the queue is gone. */
  stop(): void {
    for (const key of [...this.entries.keys()]) this.discard(key);
    this.held.clear();
  }

  /**
   * Moves a key's unsaved state to another key, so that one file never has
   * two keys writing it. When both keys hold unsaved lines, the lines
   * changed last win.
   */
  rekey(from: string, to: string): void {
    if (from === to) return;
    const entry = this.entries.get(from);
    if (!entry) return;
    const wasHeld = this.held.has(from);
    this.discard(from);
    if (entry.version <= entry.savedVersion) return;
    const own = this.entries.get(to);
    if (own && own.version > own.savedVersion && own.changeSeq > entry.changeSeq) return;
    const lines = entry.read();
    this.change(to, () => lines);
    const moved = this.entries.get(to);
    if (moved) {
      moved.lastError = entry.lastError;
      moved.failuresInARow = entry.failuresInARow;
    }
    if (wasHeld) this.hold(to);
  }

  hasUnsaved(key?: string): boolean {
    if (key !== undefined) {
      const entry = this.entries.get(key);
      return entry !== undefined && entry.version > entry.savedVersion;
    }
    for (const entry of this.entries.values()) if (entry.version > entry.savedVersion) return true;
    return false;
  }

  pendingLines(key: string): string[] | null {
    const entry = this.entries.get(key);
    if (!entry || entry.version <= entry.savedVersion) return null;
    return entry.read();
  }

  failures(): SaveFailure[] {
    const out: SaveFailure[] = [];
    for (const [key, entry] of this.entries) {
      if (entry.version > entry.savedVersion && entry.lastError !== undefined) out.push({ path: key, error: entry.lastError });
    }
    return out;
  }

  unsavedKeys(): string[] {
    return [...this.entries].filter(([, e]) => e.version > e.savedVersion).map(([k]) => k);
  }

  private due(key: string, entry: Entry): void {
    entry.timer = null;
    if (this.entries.get(key) !== entry) return;
    if (this.deps.isComposing()) {
      entry.waitingForComposition = true;
      this.clearTimer(entry, "composingTimer");
      entry.composingTimer = setTimeout(
        () => {
          entry.composingTimer = null;
          if (!entry.waitingForComposition) return;
          entry.waitingForComposition = false;
          this.enqueue(key);
        },
        Math.max(0, this.composingDelayMs - this.delayMs),
      );
      return;
    }
    this.enqueue(key);
  }

  private enqueue(key: string): void {
    this.queue = this.queue.then(() => this.run(key));
  }

  private async run(key: string): Promise<void> {
    const entry = this.entries.get(key);
    if (!entry || this.held.has(key)) return;
    if (this.deps.canRun && !this.deps.canRun(key)) return;
    const v = entry.version;
    if (v <= entry.savedVersion) return;
    try {
      const lines = entry.read();
      this.deps.onSaving(key);
      const result = await this.deps.save(key, lines);
      entry.savedVersion = Math.max(entry.savedVersion, v);
      entry.lastError = undefined;
      entry.failuresInARow = 0;
      this.deps.onSaved(key, result);
      if (
        this.entries.get(key) === entry &&
        entry.version === entry.savedVersion &&
        entry.timer === null &&
        !entry.waitingForComposition
      ) {
        this.clearTimer(entry, "retryTimer");
        this.entries.delete(key);
      }
    } catch (error) {
      entry.lastError = error;
      entry.failuresInARow += 1;
      this.deps.onFailed(key, error, () => void this.flush(key));
      this.clearTimer(entry, "retryTimer");
      // A key that onFailed held (a conflict waits for the user's choice)
      // keeps no timer: its release flushes it.
      if (this.entries.get(key) === entry && entry.timer === null && !entry.waitingForComposition && !this.held.has(key)) {
        const wait = this.deps.retryDelayMs?.(error, entry.failuresInARow) ?? this.retryIntervalMs;
        entry.retryTimer = setTimeout(() => {
          entry.retryTimer = null;
          this.due(key, entry);
        }, wait);
      }
    }
    this.reportUnsaved();
  }

  private endCompositionWait(entry: Entry): void {
    entry.waitingForComposition = false;
    this.clearTimer(entry, "composingTimer");
  }

  private clearTimer(entry: Entry, which: "timer" | "retryTimer" | "composingTimer"): void {
    const t = entry[which];
    if (t !== null) clearTimeout(t);
    entry[which] = null;
  }

  private reportUnsaved(): void {
    const unsaved = this.hasUnsaved();
    if (unsaved === this.notifiedUnsaved) return;
    this.notifiedUnsaved = unsaved;
    this.deps.onUnsavedChange(unsaved);
  }
}
