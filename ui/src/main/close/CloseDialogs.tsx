import { useStore } from "../stores/useStore";
import { Dialog } from "../ui/Dialog";
import {
  cancelClose,
  closeAnyway,
  closeDialogStore,
  confirmTrayNotice,
  dismissTrayNotice,
  retryClose,
} from "./closing";

export const TRAY_NOTICE_TITLE = "Vellox가 알림 영역에서 계속 실행됩니다";
export const TRAY_NOTICE_BODY =
  "창을 닫아도 앱은 꺼지지 않아 바로 다시 열 수 있고, 바탕화면 스티커도 그대로 남습니다. 완전히 끄려면 패널의 알림 영역에 있는 Vellox 아이콘 메뉴에서 [종료]를 누르세요. 설정에서 닫기 버튼을 '완전 종료'로 바꿀 수 있습니다.";

export function CloseDialogs() {
  const { causeText, mode, busy, noticeOpen } = useStore(closeDialogStore, (s) => s);
  return (
    <>
      {causeText !== null && (
        <Dialog
          title="저장하지 못한 내용이 있습니다"
          primary={{ label: "다시 시도", onClick: () => void retryClose(), disabled: busy }}
          secondary={{ label: "그래도 닫기", variant: "danger", onClick: () => void closeAnyway() }}
          onDismiss={cancelClose}
        >
          <p>{causeText}</p>
          {mode === "close" && <p>그래도 닫으면 마지막 저장 이후 입력한 내용이 사라집니다.</p>}
        </Dialog>
      )}
      {noticeOpen && (
        <Dialog
          title={TRAY_NOTICE_TITLE}
          primary={{ label: "확인", onClick: () => void confirmTrayNotice() }}
          onDismiss={dismissTrayNotice}
        >
          <p>{TRAY_NOTICE_BODY}</p>
        </Dialog>
      )}
    </>
  );
}
