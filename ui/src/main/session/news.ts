// What the session did to the memo files and to the editor's memo, for the
// parts of the page that show them: the tree subscribes and follows, so the
// session needs to know nothing of it.
import { createStore } from "../../shared";

export type SessionNews =
  /** A memo was opened in the editor: the new-memo row has gone. */
  | { kind: "opened" }
  /** A new memo's file was written at `path`. */
  | { kind: "created"; path: string }
  /** A memo's file took the name of its title and is now `path`. */
  | { kind: "renamed"; path: string };

export const newsStore = createStore<{ news: SessionNews | null }>({ news: null });

export function announce(news: SessionNews): void {
  newsStore.setState({ news });
}
