// Stored images: the raw upload body and the addresses under which the web
// view loads them through the shell's `memoimg` scheme.

/**
 * The body of `import_image_data`: the storage-relative folder in UTF-8, one
 * 0 byte, then the image bytes unchanged. The back end splits at the first 0
 * byte, which a path can never contain; the storage root is the empty text,
 * so its body starts with the 0 byte.
 */
export function importImageBody(folder: string, image: Uint8Array | ArrayBuffer): Uint8Array {
  const head = new TextEncoder().encode(folder);
  const bytes = image instanceof Uint8Array ? image : new Uint8Array(image);
  const body = new Uint8Array(head.length + 1 + bytes.length);
  body.set(head, 0);
  body[head.length] = 0;
  body.set(bytes, head.length + 1);
  return body;
}

// WebKitGTK hands a custom scheme's requests to the shell with the path
// intact, so the route and the name travel as separate path segments; only the
// name is escaped. (Other web views reach such a scheme through an http origin
// and escape "preview/<name>" as one component; the scheme handler decodes
// percent escapes before it splits, so both forms name the same image.)
export const MEMOIMG_ORIGIN = "memoimg://localhost";

function memoImageUrl(route: "preview" | "original", name: string): string {
  return `${MEMOIMG_ORIGIN}/${route}/${encodeURIComponent(name)}`;
}

/** The display-size version of an image of `.assets`. */
export function memoImagePreviewUrl(name: string): string {
  return memoImageUrl("preview", name);
}

/** The full-size image of `.assets`, for the image viewer. */
export function memoImageOriginalUrl(name: string): string {
  return memoImageUrl("original", name);
}
