/** Builds the note into its container; the note itself comes later. */
export function mountSticky(container: HTMLElement): void {
  void container;
}
