import { useEffect, useState } from "react";
import {
  createDefaultStorage,
  type DefaultStorage,
  findDefaultStorage,
  type OpenResult,
  openStorage,
  openStorageInSubfolder,
  pickFolder,
} from "../../shared";
import logo from "../assets/logo.svg";
import { Button } from "../ui/Button";
import { FolderIcon } from "../ui/icons";
import { Dialog } from "../ui/Dialog";
import { connectStorage } from "./connect";

type DefaultAnswer = DefaultStorage | "none" | "unknown";

/** Where the folder picker opens: the parent of the default place, when it has one. */
export function pickerStart(path: string): string | undefined {
  const trimmed = path.replace(/\/+$/, "");
  const cut = trimmed.lastIndexOf("/");
  if (cut <= 0) return undefined;
  return trimmed.slice(0, cut);
}

/** The folder the sub-folder question names. */
export function subfolderOf(folder: string): string {
  return `${folder.replace(/\/+$/, "")}/Vellox`;
}

/** The question whether a storage goes into a "Vellox" folder beside the folder's other files. */
export function SubfolderQuestion(props: { folder: string; onCreate: () => void; onCancel: () => void }) {
  return (
    <Dialog
      title="다른 파일이 있는 폴더입니다"
      primary={{ label: "Vellox 폴더 만들기", onClick: props.onCreate }}
      secondary={{ label: "취소", onClick: props.onCancel }}
      onDismiss={props.onCancel}
    >
      <p>
        이 폴더 안에 &apos;Vellox&apos; 폴더를 만들어 사용할까요?
        <br />({subfolderOf(props.folder)})
      </p>
    </Dialog>
  );
}

export function StartCard({ initialError }: { initialError: string | null }) {
  const [found, setFound] = useState<DefaultAnswer>("unknown");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(initialError);
  const [askFolder, setAskFolder] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    findDefaultStorage().then(
      (answer) => live && setFound(answer),
      () => live && setFound("none"),
    );
    return () => {
      live = false;
    };
  }, []);

  const act = async (command: () => Promise<OpenResult | null>, folder: string | null) => {
    setBusy(true);
    setError(null);
    try {
      const answer = await command();
      if (answer?.kind === "opened") connectStorage(answer);
      else if (answer?.kind === "otherFiles" && folder !== null) setAskFolder(folder);
    } catch (e) {
      setError((e as { message: string }).message);
    } finally {
      setBusy(false);
    }
  };

  if (found === "unknown") return null;

  const foundStorage = found !== "none" && found.foundMemoCount !== null ? found : null;

  const openFound = () => foundStorage && void act(() => openStorage(foundStorage.path, false), null);
  const chooseOther = async () => {
    let folder: string | null;
    try {
      folder = await pickFolder(found === "none" ? undefined : pickerStart(found.path));
    } catch {
      return;
    }
    if (folder === null) return;
    const chosen = folder;
    await act(() => openStorage(chosen, true), chosen);
  };
  const createNew = () => void act(createDefaultStorage, null);
  const openSubfolder = () => {
    const folder = askFolder;
    setAskFolder(null);
    if (folder !== null) void act(() => openStorageInSubfolder(folder), subfolderOf(folder));
  };

  return (
    <div className="start-card">
      <div className="start-head">
        <img className="start-logo" src={logo} alt="" />
        <h1 className="start-title">Vellox 시작하기</h1>
      </div>
      <p className="start-description">
        메모를 저장할 폴더를 정해 주세요. 메모는 이 폴더에 .md 파일로 저장되어 앱 없이도 열 수 있습니다.
      </p>
      {foundStorage ? (
        <>
          <div className="start-found">
            <div className="start-found-label">기존 저장소를 찾았습니다</div>
            <div className="start-path">
              <FolderIcon /> <strong>{foundStorage.path}</strong>
            </div>
            <div className="start-count">메모 {foundStorage.foundMemoCount}개</div>
            <div className="start-buttons">
              <Button variant="primary" disabled={busy} onClick={openFound}>
                이 저장소 열기
              </Button>
            </div>
          </div>
          <hr className="start-divider" />
          <div className="start-buttons">
            <Button disabled={busy} onClick={() => void chooseOther()}>
              다른 폴더 선택…
            </Button>
            <Button disabled={busy} onClick={createNew}>
              새 저장소 만들기
            </Button>
          </div>
        </>
      ) : (
        <>
          {found !== "none" && (
            <div className="start-default">
              <div className="start-default-label">기본 위치</div>
              <div className="start-path">
                <FolderIcon /> {found.path}
              </div>
            </div>
          )}
          <div className="start-buttons">
            <Button variant="primary" disabled={busy || found === "none"} onClick={createNew}>
              새 저장소 만들기
            </Button>
            <Button disabled={busy} onClick={() => void chooseOther()}>
              다른 폴더 선택…
            </Button>
          </div>
        </>
      )}
      {error !== null && (
        <p className="start-error" role="alert">
          {error}
        </p>
      )}
      <p className="start-footnote">
        기존에 쓰던 메모 폴더를 고르면 그대로 이어서 사용합니다. 저장 폴더는 나중에 설정에서 바꿀 수 있습니다.
      </p>
      {askFolder !== null && (
        <SubfolderQuestion folder={askFolder} onCreate={openSubfolder} onCancel={() => setAskFolder(null)} />
      )}
    </div>
  );
}
