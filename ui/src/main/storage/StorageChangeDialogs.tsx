import { SubfolderQuestion } from "../connection/StartCard";
import { shortPath } from "./recentStorages";
import { useStore } from "../stores/useStore";
import { Button } from "../ui/Button";
import { Dialog, FreeDialog } from "../ui/Dialog";
import { CheckIcon, FolderMoveIcon, FolderOpenIcon } from "../ui/icons";
import {
  closeStorageChange,
  confirmEmptyOpen,
  confirmSubfolder,
  failedTexts,
  finishOldFolder,
  movePercent,
  moveSteps,
  moveToNewFolder,
  openAnotherStorage,
  storageChangeStore,
} from "./storageChange";

function PurposeCard(props: { icon: React.ReactNode; title: string; body: string; onClick: () => void }) {
  return (
    <button type="button" className="purpose-card" onClick={props.onClick}>
      <span className="purpose-icon">{props.icon}</span>
      <span className="purpose-text">
        <span className="purpose-title">{props.title}</span>
        <span className="purpose-body">{props.body}</span>
      </span>
    </button>
  );
}

export function StorageChangeDialogs() {
  const flow = useStore(storageChangeStore, (s) => s.flow);
  if (flow === null) return null;
  switch (flow.step) {
    case "purpose":
      return (
        <FreeDialog
          title="저장 폴더를 어떻게 바꿀까요?"
          onDismiss={closeStorageChange}
          footer={<Button onClick={closeStorageChange}>취소</Button>}
        >
          <div className="purpose-cards">
            <PurposeCard
              icon={<FolderMoveIcon />}
              title="메모를 새 폴더로 옮기기"
              body="드라이브 공간이 부족할 때처럼 지금 메모를 다른 위치로 옮깁니다. 옮기기 전에 자동으로 백업합니다."
              onClick={() => void moveToNewFolder()}
            />
            <PurposeCard
              icon={<FolderOpenIcon />}
              title="다른 저장 폴더 열기"
              body="USB나 이전에 쓰던 저장소를 엽니다. 복사하지 않고 연결만 바꾸며, 지금 저장소는 그대로 남습니다."
              onClick={() => void openAnotherStorage()}
            />
          </div>
        </FreeDialog>
      );
    case "moving": {
      const percent = movePercent(flow.progress);
      return (
        <FreeDialog title="메모를 옮기는 중…">
          <p className="move-route" title={`${flow.from} → ${flow.to}`}>
            {shortPath(flow.from)} → {shortPath(flow.to)}
          </p>
          <ol className="move-steps">
            {moveSteps(flow.progress).map((s) => (
              <li key={s.label} className={`move-step move-step-${s.state}`}>
                <span className="move-mark" aria-hidden="true">
                  {s.state === "done" && <CheckIcon />}
                </span>
                {s.label}
              </li>
            ))}
          </ol>
          <div className="move-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
            <span className="move-bar-fill" style={{ width: `${percent}%` }} />
          </div>
          <p className="move-foot">
            <span className="move-percent">{percent}%</span> 옮기는 동안에는 메모를 편집할 수 없습니다
          </p>
        </FreeDialog>
      );
    }
    case "oldFolder":
      return (
        <Dialog
          title="새 폴더로 옮겼습니다"
          primary={{ label: "그대로 두기", onClick: () => void finishOldFolder(false) }}
          secondary={{ label: "시스템 휴지통으로 보내기", onClick: () => void finishOldFolder(true) }}
        >
          <p>
            기존 폴더({shortPath(flow.oldPath)})는 어떻게 할까요? 메모·이미지·휴지통은 모두 {shortPath(flow.newPath)}로
            옮겨졌습니다.
          </p>
        </Dialog>
      );
    case "emptyOpen":
      return (
        <Dialog
          title="새 저장소로 시작할까요?"
          primary={{ label: "새 저장소로 시작", onClick: () => void confirmEmptyOpen() }}
          secondary={{ label: "취소", onClick: closeStorageChange }}
          onDismiss={closeStorageChange}
        >
          <p>선택한 폴더({shortPath(flow.folder)})가 비어 있습니다. 이 폴더를 새 저장소로 시작할까요?</p>
        </Dialog>
      );
    case "subfolder":
      return <SubfolderQuestion folder={flow.folder} onCreate={() => void confirmSubfolder()} onCancel={closeStorageChange} />;
    case "failed": {
      const texts = failedTexts(flow);
      return (
        <Dialog title={texts.title} primary={{ label: "확인", onClick: () => storageChangeStore.setState({ flow: null }) }} onDismiss={() => storageChangeStore.setState({ flow: null })}>
          <p>{texts.body}</p>
        </Dialog>
      );
    }
  }
}
