// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { SaveState } from "../stores/status";
import { SaveIndicator } from "./StatusBar";

afterEach(() => cleanup());

describe("the save state in the status line", () => {
  const retry = () => undefined;
  it.each<[SaveState, string, boolean]>([
    [{ kind: "saving" }, "저장 중…", false],
    [{ kind: "failed", retry }, "저장 실패 · 재시도", true],
    [{ kind: "waiting" }, "다른 프로그램이 저장소에서 작업 중 · 글은 보관됨", false],
    [{ kind: "notAnswering" }, "저장 폴더가 응답하지 않음 · 글은 보관됨", false],
  ])("%j reads as the user is told", (save, text, offersRetry) => {
    const { container } = render(<SaveIndicator save={save} />);
    expect(container.textContent?.trim()).toBe(text);
    expect(container.querySelector("button") !== null).toBe(offersRetry);
  });
});
