// The tree's questions: the depth limit, the deep folders, deleting a folder.
import { useStore } from "../stores/useStore";
import { Dialog } from "../ui/Dialog";
import { confirmFolderDelete, flattenDeepFoldersNow, folderDeletePrompt } from "./actions";
import { closeDeepFolderPrompt, closeDepthLimit, lastSegment, treeStore } from "./treeStore";

export function DepthLimitDialog() {
  const text = useStore(treeStore, (s) => s.depthLimit);
  if (!text) return null;
  return (
    <Dialog title={text.title} primary={{ label: "확인", onClick: closeDepthLimit }} onDismiss={closeDepthLimit}>
      <p>{text.body}</p>
    </Dialog>
  );
}

export function FolderDeleteDialog() {
  const prompt = useStore(folderDeletePrompt, (s) => s.prompt);
  if (!prompt) return null;
  const cancel = () => folderDeletePrompt.setState({ prompt: null });
  return (
    <Dialog
      title={`'${lastSegment(prompt.path)}' 폴더를 삭제할까요?`}
      primary={{ label: "삭제", variant: "danger", onClick: () => void confirmFolderDelete() }}
      secondary={{ label: "취소", onClick: cancel }}
      onDismiss={cancel}
    >
      <p>
        하위 폴더 {prompt.folders}개, 메모 {prompt.memos}개가 함께 휴지통으로 이동합니다.
      </p>
    </Dialog>
  );
}

export function DeepFolderDialog() {
  const count = useStore(treeStore, (s) => s.deepFolderPrompt);
  if (count === null) return null;
  return (
    <Dialog
      title="3단계보다 깊은 폴더가 있습니다"
      primary={{ label: "옮기기", onClick: () => void flattenDeepFoldersNow() }}
      secondary={{ label: "나중에", onClick: closeDeepFolderPrompt }}
      onDismiss={closeDeepFolderPrompt}
    >
      <p>
        3단계보다 깊은 폴더 {count}개가 있습니다. 3단계 위치로 옮길까요? [나중에]를 누르면 목록에 ⚠로 표시되고 다음 실행 때
        다시 묻습니다.
      </p>
    </Dialog>
  );
}
