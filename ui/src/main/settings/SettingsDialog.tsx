// The one dialog of every setting. Each change applies at once.
import { type ReactNode, useEffect, useId } from "react";
import type { AutostartMode, RecentStorageItem } from "../../shared";
import { backupStore, chooseRestoreArchive, fullTime, loadBackupInfo, restoreStore, startBackup } from "../backup/backupStore";
import { beginStorageChange, openRecentStorage } from "../storage/storageChange";
import { configStore } from "../stores/config";
import { useStore } from "../stores/useStore";
import { Button } from "../ui/Button";
import { DialogShell } from "../ui/Dialog";
import { CloseIcon, FolderIcon, GearIcon } from "../ui/icons";
import { SegmentedChoice } from "../ui/SegmentedChoice";
import { closeSettings, openSettings, settingsOpenStore } from "../stores/settingsOpen";
import {
  AUTOSTART_CHOICES,
  backupLocationText,
  changeBackupLocation,
  chooseAutostart,
  chooseCloseButton,
  chooseInterval,
  chooseTrashDays,
  CLOSE_CHOICES,
  forgetRecentStorage,
  infoLine,
  INTERVAL_CHOICES,
  intervalChoice,
  keepCountOf,
  loadSettingsDialog,
  openStorageFolder,
  recentStore,
  shortPath,
  statsStore,
  TRASH_CHOICES,
  trashChoice,
} from "./settingsStore";

function Section({ title, children }: { title: string; children: ReactNode }) {
  const id = useId();
  return (
    <section className="settings-section" aria-labelledby={id}>
      <h3 id={id} className="settings-section-title">
        {title}
      </h3>
      {children}
    </section>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="settings-row">
      <span className="settings-label">{label}</span>
      <div className="settings-value">{children}</div>
    </div>
  );
}

function Hint({ children }: { children: ReactNode }) {
  return <p className="settings-hint">{children}</p>;
}

function RecentRow({ item, busy }: { item: RecentStorageItem; busy: boolean }) {
  const gone = !item.current && !item.connected;
  return (
    <li className={`recent-row${item.current ? " recent-current" : ""}`}>
      <span className={`recent-radio${item.current ? " recent-radio-on" : ""}`} aria-hidden="true" />
      <FolderIcon />
      <span className={`recent-path${gone ? " recent-path-gone" : ""}`} title={item.path}>
        {shortPath(item.path)}
      </span>
      {item.current && <span className="badge badge-current">현재</span>}
      {gone && <span className="badge badge-gone">연결 안 됨</span>}
      <span className="recent-link">
        {item.current ? (
          <button type="button" className="text-link" onClick={openStorageFolder}>
            파일 관리자에서 열기
          </button>
        ) : item.connected ? (
          <button type="button" className="text-link" disabled={busy} onClick={() => void openRecentStorage(item.path)}>
            열기
          </button>
        ) : (
          <button type="button" className="text-link" onClick={() => void forgetRecentStorage(item.path)}>
            목록에서 제거
          </button>
        )}
      </span>
    </li>
  );
}

function SettingsBody() {
  const config = useStore(configStore, (s) => s.config);
  const info = useStore(restoreStore, (s) => s.info);
  const items = useStore(recentStore, (s) => s.items);
  const switching = useStore(recentStore, (s) => s.switching);
  const backupBusy = useStore(backupStore, (s) => s.running || s.locked);
  const stats = useStore(statsStore, (s) => s);
  const storageBusy = backupBusy || switching;
  const lastBackup =
    info === null ? null : info.lastBackupUnknown ? "확인할 수 없음" : info.lastBackup === null ? "없음" : fullTime(info.lastBackup);

  return (
    <>
      <Section title="저장 폴더">
        <ul className="recent-list" aria-label="최근 저장소">
          {items.map((item) => (
            <RecentRow key={item.path} item={item} busy={storageBusy} />
          ))}
        </ul>
        <div>
          <Button disabled={storageBusy} onClick={beginStorageChange}>
            저장 폴더 변경…
          </Button>
        </div>
      </Section>
      <Section title="휴지통">
        <Row label="자동 비우기">
          <SegmentedChoice
            label="휴지통 자동 비우기"
            options={TRASH_CHOICES}
            value={trashChoice(config?.trashAutoEmptyDays)}
            onChange={chooseTrashDays}
          />
        </Row>
      </Section>
      <Section title="백업">
        <Row label="자동 백업 주기">
          <SegmentedChoice label="자동 백업 주기" options={INTERVAL_CHOICES} value={intervalChoice(config)} onChange={chooseInterval} />
        </Row>
        <Row label="백업 위치">
          {info !== null && <span className="settings-text">{backupLocationText(info)}</span>}
          <button type="button" className="text-link" disabled={backupBusy} onClick={() => void changeBackupLocation()}>
            변경
          </button>
        </Row>
        <Row label="보관 개수">
          <span className="settings-text">최근 {keepCountOf(config)}개</span>
        </Row>
        <Row label="마지막 백업">{lastBackup !== null && <span className="settings-text">{lastBackup}</span>}</Row>
        <div className="settings-buttons">
          <Button
            variant="primary"
            disabled={backupBusy}
            onClick={() => void startBackup().then(loadBackupInfo)}
          >
            지금 백업
          </Button>
          <Button disabled={backupBusy} onClick={() => void chooseRestoreArchive()}>
            백업에서 복원…
          </Button>
        </div>
      </Section>
      <Section title="실행">
        <Row label="닫기 버튼">
          <SegmentedChoice
            label="닫기 버튼"
            options={CLOSE_CHOICES}
            value={config?.closeToTray === false ? "quit" : "tray"}
            onChange={chooseCloseButton}
          />
        </Row>
        <Hint>알림 영역으로: 창을 닫아도 앱이 계속 실행되어 스티커가 유지됩니다</Hint>
        <Row label="로그인 시 자동 실행">
          <SegmentedChoice
            label="로그인 시 자동 실행"
            options={AUTOSTART_CHOICES}
            value={config?.autostart ?? "stickies"}
            onChange={(mode) => void chooseAutostart(mode as AutostartMode)}
          />
        </Row>
        <Hint>스티커 있을 때: 붙인 스티커가 있으면 로그인할 때 창 없이 스티커만 띄웁니다</Hint>
      </Section>
      <Section title="정보">
        <p className="settings-info">{infoLine(stats)}</p>
      </Section>
    </>
  );
}

function SettingsFrame() {
  useEffect(() => {
    void loadSettingsDialog();
  }, []);
  return (
    <DialogShell className="dialog settings-dialog" onDismiss={closeSettings}>
      {(titleId) => (
        <>
          <div className="settings-header">
            <h2 id={titleId} className="settings-title">
              설정
            </h2>
            <button type="button" className="settings-close" aria-label="닫기" title="닫기" onClick={closeSettings}>
              <CloseIcon />
            </button>
          </div>
          <div className="settings-body">
            <SettingsBody />
          </div>
          <div className="settings-footer">설정은 바꾸는 즉시 적용됩니다</div>
        </>
      )}
    </DialogShell>
  );
}

export function SettingsDialog() {
  const open = useStore(settingsOpenStore, (s) => s.open);
  return open ? <SettingsFrame /> : null;
}

export function SettingsButton() {
  return (
    <button type="button" className="footer-button" aria-haspopup="dialog" onClick={openSettings}>
      <GearIcon size={14} />
      설정
    </button>
  );
}
