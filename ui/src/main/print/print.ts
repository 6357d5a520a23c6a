// Printing a memo through the web view's print dialog, and exporting it as
// an HTML file. Both wait for what is still being typed to be written first;
// the markup comes only from the back end's escaped rendering.
import { createStore, exportMemoHtml as exportCommand, printMemoBody, printPage, type PrintBody } from "../../shared";
import { flushAll } from "../session/saveLayer";
import { showDanger, showNotice } from "../stores/status";

export const printStore = createStore<{ body: PrintBody | null; printing: boolean }>({ body: null, printing: false });

export function isPrinting(): boolean {
  return printStore.getState().printing;
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

/** Every picture of the print root decoded; a picture that cannot be is done too. */
async function picturesDecoded(): Promise<void> {
  const root = document.querySelector("[data-print-root]");
  if (!root) return;
  await Promise.all(Array.from(root.querySelectorAll("img"), (img) => img.decode().catch(() => undefined)));
}

/** The web view's print dialog; replaceable so that tests can watch it. */
export const printHooks: { print: () => Promise<boolean> } = { print: printPage };

export async function printMemo(path: string): Promise<void> {
  if (isPrinting()) return;
  printStore.setState({ printing: true });
  let title: string | null = null;
  try {
    await flushAll();
    const body = await printMemoBody(path);
    printStore.setState({ body });
    await nextFrame();
    await picturesDecoded();
    title = document.title;
    document.title = body.title;
    // Answers once printing has ended (or the dialog was cancelled); the
    // root stays until then, since the pages are laid out while it runs.
    await printHooks.print();
  } catch (error) {
    showDanger(error as { message: string });
  } finally {
    if (title !== null) document.title = title;
    printStore.setState({ body: null, printing: false });
  }
}

export const exportedNotice = (fileName: string) => `HTML로 내보냈습니다: ${fileName}`;

export async function exportMemoHtml(path: string): Promise<void> {
  try {
    await flushAll();
    const answer = await exportCommand(path);
    if (answer === null) return;
    showNotice({ text: exportedNotice(answer.fileName), tone: "success" });
  } catch (error) {
    showDanger(error as { message: string });
  }
}
