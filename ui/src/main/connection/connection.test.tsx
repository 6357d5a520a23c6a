// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backendError, installFakeBackend, type FakeBackend } from "../../test/fakeBackend";
import { removeFakeBridge } from "../../test/fakeBridge";
import { connectionStore } from "../stores/connection";
import { statusStore } from "../stores/status";
import { resetPage } from "../test/reset";
import { ConnectionScreen, withoutFinalStops } from "./ConnectionScreen";
import { openFlagItems, showOpenFlags, startupNoticeQueue } from "./openFlags";
import { pickerStart, subfolderOf } from "./StartCard";

const opened = (extra = {}) => ({
  kind: "opened",
  path: "/home/u/Vellox",
  id: "s1",
  regenerated: false,
  recovered: false,
  relocatedFrom: null,
  duplicateOf: null,
  ...extra,
});

let backend: FakeBackend;

beforeEach(() => {
  resetPage();
  startupNoticeQueue.setState({ items: [] });
  backend = installFakeBackend({
    load_app_config: () => ({ config: { sidebarWidth: 260 }, status: "loaded", writeFailed: false }),
    find_default_storage: () => ({ path: "/home/u/Documents/Vellox", foundMemoCount: null }),
    reconnect_last_storage: () => ({ kind: "none" }),
  });
});

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

describe("texts", () => {
  it.each([
    ["폴더가 없습니다.", "폴더가 없습니다"],
    ["끝.。 ", "끝"],
    ["그대로", "그대로"],
  ])("%j inside a sentence reads %j", (message, expected) => {
    expect(withoutFinalStops(message)).toBe(expected);
  });

  it.each([
    ["/home/u/Documents/Vellox/", "/home/u/Documents"],
    ["/Vellox", undefined],
    ["Vellox", undefined],
    ["/home/u/a\\b/Vellox", "/home/u/a\\b"],
    ["/home/u/a\\Vellox", "/home/u"],
  ])("the picker for %j opens at %j", (path, expected) => {
    expect(pickerStart(path)).toBe(expected);
  });

  it.each([
    ["/home/u/Documents", "/home/u/Documents/Vellox"],
    ["/home/u/Documents/", "/home/u/Documents/Vellox"],
    ["/home/u/끝\\", "/home/u/끝\\/Vellox"],
  ])("the sub-folder of %j is %j", (folder, expected) => {
    expect(subfolderOf(folder)).toBe(expected);
  });

  it("reports every repair of the opening, the first one left in the status line", () => {
    const answer = opened({ recovered: true, regenerated: true }) as Parameters<typeof showOpenFlags>[0];
    expect(openFlagItems(answer).map((i) => i.title)).toEqual(["복원이 중단되었습니다", "저장소 정보 파일을 다시 만들었습니다"]);
    showOpenFlags(answer);
    expect(statusStore.getState().notice?.text).toBe("중단된 복원을 되돌렸습니다");
    expect(startupNoticeQueue.getState().items).toHaveLength(2);
    const moved = openFlagItems(opened({ relocatedFrom: "/media/u/a/Vellox" }) as Parameters<typeof showOpenFlags>[0]);
    expect(moved[0].body).toBe(
      "드라이브 연결 위치가 바뀌어(/media/u/a/Vellox → /home/u/Vellox) 같은 저장소를 찾아 연결했습니다.",
    );
  });
});

describe("the connection screen", () => {
  it("explains a missing storage folder and tries again", async () => {
    backend.on("reconnect_last_storage", () => ({ kind: "missing", path: "/media/u/외장/메모" }));
    render(<ConnectionScreen />);
    await screen.findByText("저장 폴더를 찾을 수 없습니다");
    expect(screen.getByRole("dialog").textContent).toContain("'/media/u/외장/메모' 폴더가 없습니다.");
    expect(screen.queryByText("아직 폴더를 찾을 수 없습니다.")).toBeNull();
    fireEvent.click(screen.getByText("다시 시도"));
    await screen.findByText("아직 폴더를 찾을 수 없습니다.");
    backend.on("reconnect_last_storage", () => opened());
    fireEvent.click(screen.getByText("다시 시도"));
    await waitFor(() => expect(connectionStore.getState().current?.id).toBe("s1"));
    expect(backend.callsOf("watch_storage")).toHaveLength(1);
    expect(backend.callsOf("restore_stickies")).toHaveLength(1);
  });

  it("says that the folder standing at the path is not the storage, and that it has not come back yet", async () => {
    backend.on("reconnect_last_storage", () => ({ kind: "missing", path: "/home/u/메모", otherFolder: true }));
    render(<ConnectionScreen />);
    await screen.findByText("저장 폴더를 찾을 수 없습니다");
    const text = () => screen.getByRole("dialog").textContent ?? "";
    expect(text()).toContain("'/home/u/메모'에 있는 폴더는 연결했던 저장 폴더가 아닙니다.");
    expect(text()).not.toContain("폴더가 없습니다");
    fireEvent.click(screen.getByText("다시 시도"));
    await screen.findByText("아직 저장 폴더가 돌아오지 않았습니다.");
    expect(screen.queryByText("아직 폴더를 찾을 수 없습니다.")).toBeNull();
  });

  it("asks to take one of two drives away when both show the storage, and connects once one is gone", async () => {
    backend.on("reconnect_last_storage", () => ({
      kind: "missing",
      path: "/media/u/USB/메모",
      otherFolder: true,
      reason: "twoDrives",
    }));
    render(<ConnectionScreen />);
    await screen.findByText("저장 폴더를 찾을 수 없습니다");
    const text = () => screen.getByRole("dialog").textContent ?? "";
    expect(text()).toContain(
      "같은 저장소를 담은 드라이브가 둘 연결되어 있어 어느 쪽이 저장 폴더인지 알 수 없습니다. 하나를 뺀 뒤 [다시 시도]를 누르세요.",
    );
    expect(text()).not.toContain("연결했던 저장 폴더가 아닙니다");
    expect(text()).not.toContain("외장 드라이브라면 연결한 뒤");
    fireEvent.click(screen.getByText("다시 시도"));
    await screen.findByText("아직 두 드라이브가 모두 연결되어 있습니다.");
    backend.on("reconnect_last_storage", () => opened({ path: "/media/u/USB1/메모", relocatedFrom: "/media/u/USB/메모" }));
    fireEvent.click(screen.getByText("다시 시도"));
    await waitFor(() => expect(connectionStore.getState().current?.id).toBe("s1"));
  });

  it("says that the storage does not answer, asks for it again by itself, soon then less often, and connects once it answers", async () => {
    vi.useFakeTimers();
    try {
      const silent = { kind: "missing", path: "/mnt/공유/메모", reason: "notAnswering" };
      backend.on("reconnect_last_storage", () => silent);
      render(<ConnectionScreen />);
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect(screen.getByText("저장 폴더가 응답하지 않습니다")).toBeTruthy();
      const text = () => screen.getByRole("dialog").textContent ?? "";
      expect(text()).toContain("'/mnt/공유/메모' 폴더가 있는 네트워크 공유나 드라이브가 응답하지 않습니다.");
      expect(text()).not.toContain("폴더가 없습니다");
      // Asked again after 1, 2, 4 and 8 seconds, then every 10.
      for (const wait of [1000, 2000, 4000, 8000, 10_000, 10_000]) {
        const asked = backend.callsOf("reconnect_last_storage").length;
        await act(() => vi.advanceTimersByTimeAsync(wait - 1));
        expect(backend.callsOf("reconnect_last_storage")).toHaveLength(asked);
        await act(() => vi.advanceTimersByTimeAsync(1));
        expect(backend.callsOf("reconnect_last_storage")).toHaveLength(asked + 1);
      }
      expect(text()).not.toContain("아직 응답하지 않습니다.");
      fireEvent.click(screen.getByText("다시 시도"));
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect(text()).toContain("아직 응답하지 않습니다.");
      backend.on("reconnect_last_storage", () => opened({ path: "/mnt/공유/메모" }));
      await act(() => vi.advanceTimersByTimeAsync(10_000));
      expect(connectionStore.getState().current?.path).toBe("/mnt/공유/메모");
    } finally {
      vi.useRealTimers();
    }
  });

  it("connects a picked folder that took the missing storage's id as another storage", async () => {
    backend.on("reconnect_last_storage", () => ({ kind: "missing", path: "/home/u/Vellox" }));
    backend.bridge.dialog.mockResolvedValue("/home/u/Vellox");
    backend.on("open_storage", () => opened({ regenerated: true, folderRound: 1 }));
    render(<ConnectionScreen />);
    fireEvent.click(await screen.findByText("다른 폴더 선택…"));
    fireEvent.click(await screen.findByText("다른 폴더 선택…"));
    await waitFor(() => expect(connectionStore.getState().current).toMatchObject({ id: "s1", round: 1 }));
  });

  it("shows a failed reconnection in the card and in a dialog, with one full stop", async () => {
    backend.on("reconnect_last_storage", () => {
      throw backendError("IO", "설정 파일을 읽지 못했습니다.");
    });
    render(<ConnectionScreen />);
    await screen.findByText("저장소를 열지 못했습니다");
    expect(screen.getByRole("dialog").textContent).toContain(
      "원인: 설정 파일을 읽지 못했습니다. 시작하기 화면에서 사용할 저장 폴더를 다시 골라 주세요.",
    );
    expect((await screen.findByRole("alert")).textContent).toBe("설정 파일을 읽지 못했습니다.");
  });

  it("creates the default storage from the start card", async () => {
    backend.on("create_default_storage", () => opened());
    render(<ConnectionScreen />);
    const create = await screen.findByText("새 저장소 만들기");
    expect(screen.getByText("/home/u/Documents/Vellox")).toBeTruthy();
    fireEvent.click(create);
    await waitFor(() => expect(connectionStore.getState().current?.path).toBe("/home/u/Vellox"));
  });

  it("offers the found storage first", async () => {
    backend.on("find_default_storage", () => ({ path: "/home/u/Documents/Vellox", foundMemoCount: 12 }));
    backend.on("open_storage", () => opened());
    render(<ConnectionScreen />);
    await screen.findByText("기존 저장소를 찾았습니다");
    expect(screen.getByText("메모 12개")).toBeTruthy();
    fireEvent.click(screen.getByText("이 저장소 열기"));
    await waitFor(() => expect(connectionStore.getState().current).not.toBeNull());
    expect(backend.callsOf("open_storage")).toEqual([{ path: "/home/u/Documents/Vellox", createIfEmpty: false }]);
  });

  it("asks before making a Vellox folder inside a folder with other files", async () => {
    backend.bridge.dialog.mockResolvedValue("/home/u/문서");
    backend.on("open_storage", () => ({ kind: "otherFiles" }));
    backend.on("open_storage_in_subfolder", () => opened({ path: "/home/u/문서/Vellox" }));
    render(<ConnectionScreen />);
    fireEvent.click(await screen.findByText("다른 폴더 선택…"));
    await screen.findByText("다른 파일이 있는 폴더입니다");
    expect(screen.getByRole("dialog").textContent).toContain("(/home/u/문서/Vellox)");
    expect(backend.bridge.dialog).toHaveBeenCalledWith(expect.objectContaining({ directory: true, defaultPath: "/home/u/Documents" }));
    fireEvent.click(screen.getByText("Vellox 폴더 만들기"));
    await waitFor(() => expect(connectionStore.getState().current?.path).toBe("/home/u/문서/Vellox"));
    expect(backend.callsOf("open_storage_in_subfolder")).toEqual([{ parent: "/home/u/문서" }]);
  });
});
