// What is printed: the back end's rendering of the memo, outside the
// application's root, present only while a print runs.
import { createPortal } from "react-dom";
import { useStore } from "../stores/useStore";
import { printStore } from "./print";

export function PrintRoot() {
  const body = useStore(printStore, (s) => s.body);
  if (!body) return null;
  // The markup is the back end's: every memo text in it is escaped there.
  return createPortal(<div data-print-root="" dangerouslySetInnerHTML={{ __html: body.html }} />, document.body);
}
