import { useEffect } from "react";
import { statusStore } from "../stores/status";
import { useStore } from "../stores/useStore";
import { Dialog } from "../ui/Dialog";
import {
  backupStore,
  cancelBackupAndClose,
  cancelRestore,
  clearRestoreOutcome,
  closeAfterBackup,
  confirmRestore,
  forgetCloseDuringBackup,
  fullTime,
  postponeBackup,
  reminderText,
  restoreDoneBody,
  restoreFailedBody,
  restoreStore,
  startBackup,
} from "./backupStore";

export function BackupDialogs() {
  const prompt = useStore(backupStore, (s) => s.prompt);
  const closePrompt = useStore(backupStore, (s) => s.closePrompt);
  const percent = useStore(statusStore, (s) => s.progress?.percent ?? 0);
  const confirm = useStore(restoreStore, (s) => s.confirm);
  const outcome = useStore(restoreStore, (s) => s.outcome);
  return (
    <>
      {prompt && (
        <Dialog
          title="백업할 때가 되었습니다"
          primary={{ label: "백업 시작", onClick: () => void startBackup() }}
          secondary={{ label: "다음에", onClick: () => void postponeBackup() }}
          onDismiss={() => void postponeBackup()}
        >
          <p>{reminderText(prompt.days, prompt.lastBackup)}</p>
        </Dialog>
      )}
      {closePrompt && (
        <Dialog
          title="백업이 진행 중입니다"
          primary={{ label: "완료 후 종료", onClick: closeAfterBackup }}
          secondary={{ label: "백업 취소하고 종료", onClick: cancelBackupAndClose }}
          onDismiss={forgetCloseDuringBackup}
        >
          <p>지금 종료하면 백업을 마치지 못합니다. ({percent}% 진행)</p>
        </Dialog>
      )}
      {confirm && (
        <Dialog
          title="백업에서 복원할까요?"
          primary={{ label: "복원", variant: "danger", onClick: () => void confirmRestore() }}
          secondary={{ label: "취소", onClick: cancelRestore }}
          onDismiss={cancelRestore}
        >
          <p>
            저장 폴더 전체를 이 백업({fullTime(confirm.backedUpAt)}) 당시 상태로 바꿉니다. 그 뒤에 만들거나 고친 메모는
            없어지지만, 복원 전에 현재 상태를 자동으로 백업합니다.
          </p>
        </Dialog>
      )}
      {outcome && (
        <Dialog
          title={outcome.kind === "done" ? "복원이 완료되었습니다" : "복원하지 못했습니다"}
          primary={{ label: "확인", onClick: clearRestoreOutcome }}
          onDismiss={clearRestoreOutcome}
        >
          <p>
            {outcome.kind === "done"
              ? restoreDoneBody(outcome)
              : restoreFailedBody(outcome.reason, outcome.unchanged)}
          </p>
        </Dialog>
      )}
    </>
  );
}

/**
 * While a restore or a storage move runs, a layer above everything takes
 * the pointer, and keys, text input, paste and drops go nowhere.
 */
export function InputLock() {
  const locked = useStore(backupStore, (s) => s.locked);
  useEffect(() => {
    if (!locked) return;
    document.body.setAttribute("data-input-locked", "");
    const active = document.activeElement;
    if (active instanceof HTMLElement) active.blur();
    const stop = (e: Event) => {
      e.preventDefault();
      e.stopImmediatePropagation();
    };
    const kinds = ["keydown", "keypress", "keyup", "beforeinput", "input", "paste", "drop", "dragover"];
    for (const k of kinds) window.addEventListener(k, stop, true);
    return () => {
      for (const k of kinds) window.removeEventListener(k, stop, true);
      document.body.removeAttribute("data-input-locked");
    };
  }, [locked]);
  if (!locked) return null;
  return <div className="input-lock" aria-busy="true" />;
}
