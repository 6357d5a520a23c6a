// The large-image question and the editor area's image button.
import { useStore } from "../stores/useStore";
import { memoStore, insertTarget } from "../session/memoStore";
import { Dialog } from "../ui/Dialog";
import { IconButton } from "../ui/IconButton";
import { ImageIcon } from "../ui/icons";
import { answerLargeImage, largeImageStore } from "./imageStores";
import { pickAndInsertImages } from "./importImages";

export function LargeImageDialog() {
  const size = useStore(largeImageStore, (s) => s.sizeText);
  if (size === null) return null;
  return (
    <Dialog
      title={`큰 이미지입니다 (${size})`}
      primary={{ label: "넣기", onClick: () => answerLargeImage(true) }}
      secondary={{ label: "취소", onClick: () => answerLargeImage(false) }}
      onDismiss={() => answerLargeImage(false)}
    >
      <p>그대로 넣을까요? 원본 화질 그대로 저장됩니다.</p>
    </Dialog>
  );
}

export const IMAGE_BUTTON_LABEL = "이미지 넣기";

export function ImageButton() {
  const enabled = useStore(memoStore, (s) => insertTarget(s) !== null);
  return (
    <IconButton
      label={IMAGE_BUTTON_LABEL}
      className="editor-image-button"
      tooltipPlace="above"
      disabled={!enabled}
      onClick={() => void pickAndInsertImages()}
    >
      <ImageIcon />
    </IconButton>
  );
}
