// Memo actions that other areas of the page provide (information, export,
// printing, sticky notes). The memo menu lists an entry only once its area
// has registered the action.

export interface MemoItemActions {
  showInfo?: (path: string) => void;
  exportHtml?: (path: string) => void;
  print?: (path: string) => void;
  openAsSticky?: (path: string) => void;
}

const actions: MemoItemActions = {};

export function registerMemoItemActions(more: MemoItemActions): void {
  Object.assign(actions, more);
}

export function memoItemActions(): Readonly<MemoItemActions> {
  return actions;
}
