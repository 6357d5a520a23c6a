import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { importImageData } from "./commands";
import { importImageBody, memoImageOriginalUrl, memoImagePreviewUrl } from "./images";

describe("importImageBody", () => {
  it.each([
    ["the storage root", "", [0, 0x89, 0x50]],
    ["an ASCII folder", "a/b", [0x61, 0x2f, 0x62, 0, 0x89, 0x50]],
    ["a Korean folder, in UTF-8", "메모", [0xeb, 0xa9, 0x94, 0xeb, 0xaa, 0xa8, 0, 0x89, 0x50]],
  ])("for %s: folder bytes, one 0 byte, the image", (_what, folder, expected) => {
    expect([...importImageBody(folder, new Uint8Array([0x89, 0x50]))]).toStrictEqual(expected);
  });

  it("keeps 0 bytes inside the image and accepts an ArrayBuffer", () => {
    const image = new Uint8Array([0, 1, 0, 255]).buffer;
    expect([...importImageBody("f", image)]).toStrictEqual([0x66, 0, 0, 1, 0, 255]);
  });
});

describe("importImageData", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });
  afterEach(removeFakeBridge);

  it("sends the raw body, not JSON, and answers the image record", async () => {
    bridge.invoke.mockResolvedValueOnce({ fileName: "0123456789abcdef.png", link: "../.assets/0123456789abcdef.png" });
    const answer = await importImageData("a", new Uint8Array([7, 8]));
    expect(answer.link).toBe("../.assets/0123456789abcdef.png");
    const [command, payload] = bridge.invoke.mock.calls[0]!;
    expect(command).toBe("import_image_data");
    expect(payload).toBeInstanceOf(Uint8Array);
    expect([...(payload as Uint8Array)]).toStrictEqual([0x61, 0, 7, 8]);
  });

  it("labels a failure import_image_data", async () => {
    bridge.invoke.mockRejectedValueOnce({ code: "UNSUPPORTED_IMAGE", message: "지원하지 않는 형식입니다" });
    await expect(importImageData("", new Uint8Array([1]))).rejects.toMatchObject({
      code: "UNSUPPORTED_IMAGE",
      command: "import_image_data",
    });
  });
});

describe("memoimg addresses", () => {
  it.each([
    ["0123456789abcdef.png", "0123456789abcdef.png"],
    ["a b.png", "a%20b.png"],
    ["사진.jpg", "%EC%82%AC%EC%A7%84.jpg"],
    ["a/b.png", "a%2Fb.png"],
    ["a#b?.gif", "a%23b%3F.gif"],
    ["100%.webp", "100%25.webp"],
  ])("%s is escaped as %s after the route", (name, escaped) => {
    expect(memoImagePreviewUrl(name)).toBe(`memoimg://localhost/preview/${escaped}`);
    expect(memoImageOriginalUrl(name)).toBe(`memoimg://localhost/original/${escaped}`);
  });

  it("addresses parse to the route and the name", () => {
    const url = new URL(memoImagePreviewUrl("a b.png"));
    expect(url.protocol).toBe("memoimg:");
    expect(url.host).toBe("localhost");
    expect(decodeURIComponent(url.pathname)).toBe("/preview/a b.png");
  });
});
