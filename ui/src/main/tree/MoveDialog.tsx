// Choosing the folder an item moves to.
import { useEffect, useMemo, useState } from "react";
import type { FolderNode } from "../../shared";
import { connectionStore } from "../stores/connection";
import { useStore } from "../stores/useStore";
import { Dialog } from "../ui/Dialog";
import { FolderIcon } from "../ui/icons";
import { canMoveTo, moveTreeItem } from "./actions";
import { closeMoveDialog, lastSegment, memoStem, parentFolder, type TreeItem, treeStore } from "./treeStore";

export interface MoveOption {
  path: string;
  name: string;
  level: number;
  current: boolean;
  disabled: boolean;
}

export function moveOptions(item: TreeItem, folders: FolderNode[], storageName: string | null): MoveOption[] {
  const parent = parentFolder(item.path);
  const option = (path: string, name: string, level: number): MoveOption => ({
    path,
    name,
    level,
    current: path === parent,
    disabled: !canMoveTo(item, path),
  });
  const out = [option("", storageName ? `최상위 (${storageName})` : "최상위", 0)];
  const walk = (list: FolderNode[], level: number) => {
    for (const f of list) {
      out.push(option(f.path, f.name, level));
      walk(f.folders, level + 1);
    }
  };
  walk(folders, 1);
  return out;
}

export function MoveDialog() {
  const target = useStore(treeStore, (s) => s.moveTarget);
  const tree = useStore(treeStore, (s) => s.tree);
  const storage = useStore(connectionStore, (s) => s.current?.name ?? null);
  const [chosen, setChosen] = useState<string | null>(null);

  useEffect(() => setChosen(null), [target]);

  const options = useMemo(() => (target && tree ? moveOptions(target, tree.folders, storage) : []), [target, tree, storage]);
  if (!target || !tree) return null;

  const name = target.kind === "memo" ? memoStem(target.path) : lastSegment(target.path);
  const move = (folder: string) => {
    closeMoveDialog();
    void moveTreeItem(target, folder);
  };

  return (
    <Dialog
      title={`'${name}' 옮기기`}
      primary={{ label: "이동", disabled: chosen === null, onClick: () => chosen !== null && move(chosen) }}
      secondary={{ label: "취소", onClick: closeMoveDialog }}
      onDismiss={closeMoveDialog}
    >
      <p id="move-dialog-label">옮길 폴더를 고르세요</p>
      <div className="move-list" role="radiogroup" aria-labelledby="move-dialog-label">
        {options.map((o) => (
          <label
            key={o.path === "" ? "\u0000top" : o.path}
            className={`move-option${o.path === chosen ? " is-chosen" : ""}${o.disabled ? " is-disabled" : ""}`}
            style={{ "--move-level": o.level } as React.CSSProperties}
            onDoubleClick={() => !o.disabled && move(o.path)}
          >
            <input
              type="radio"
              name="move-target"
              className="move-radio"
              value={o.path}
              checked={o.path === chosen}
              disabled={o.disabled}
              onChange={() => setChosen(o.path)}
            />
            <FolderIcon />
            <span className="move-name">{o.name}</span>
            {o.current && <span className="move-current">현재 위치</span>}
          </label>
        ))}
      </div>
    </Dialog>
  );
}
