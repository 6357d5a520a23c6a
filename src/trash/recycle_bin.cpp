#include "trash/recycle_bin.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/trash_folder.h"

namespace vellox::trash {

IoError recycle_bin_error(const platform::TrashError& failure) {
  using K = platform::TrashError::Kind;
  switch (failure.kind) {
    case K::NoTrash: {
      char code[16];
      std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(failure.code));
      return IoError::from_kind(IoKind::Other,
                                std::string("이 드라이브에는 시스템 휴지통이 없습니다 (0x") + code + ")");
    }
    case K::Cancelled:
      return IoError::from_kind(IoKind::Other, "시스템 휴지통으로 보내기가 취소되었습니다");
    case K::Failed:
      return IoError::from_kind(IoKind::Other,
                                "시스템 휴지통으로 보내지 못했습니다 (코드 " + std::to_string(failure.code) + ")");
  }
  return IoError::from_kind(IoKind::Other);
}

namespace {

// The hand-off's own words (English) stay out of the user's text; they help
// whoever reads the log. One line, whatever the path or message hold.
void log_refusal(const std::filesystem::path& path, const platform::TrashError& failure) {
  std::string line = "[휴지통] " + sanitize_utf8(path.native()) + ": " + sanitize_utf8(failure.message);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

IoResult<void> send_to_recycle_bin(platform::Under under, const std::filesystem::path& path) {
  // The cause does not matter to the callers: a path that cannot be looked at
  // cannot be handed over. Only a step out of the storage is told apart: the
  // item is not the storage's to hand over. A dangling link counts as
  // missing.
  if (auto looked = platform::stat_path(under, path, /*follow_links=*/true); !looked) {
    if (looked.error().kind() == IoKind::OutsideRoot) return err(std::move(looked).error());
    return err(IoError::from_kind(IoKind::NotFound));
  }

  if (auto trashed = platform::send_to_trash(under, path); !trashed) {
    log_refusal(path, trashed.error());
    return err(recycle_bin_error(trashed.error()));
  }
  // Only an item that is really gone counts as handed over.
  if (platform::exists(under, path))
    return err(recycle_bin_error({platform::TrashError::Kind::Cancelled, 0, {}}));
  return {};
}

IoResult<void> send_held_to_recycle_bin(platform::Under storage, const platform::RootFolder& parent,
                                        const std::string& name, const platform::RootFolder& item) {
  const platform::EntryIdentity expected{item.device(), item.inode()};
  if (auto sent = platform::send_to_trash_at(storage, parent.fd(), name, item.path(), expected); !sent) {
    log_refusal(item.path(), sent.error());
    return err(recycle_bin_error(sent.error()));
  }
  return {};
}

IoResult<void> send_folder_to_recycle_bin(const platform::RootFolder& folder, platform::Under storage) {
  auto sent = platform::send_open_folder_to_trash(folder, storage);
  if (!sent) {
    log_refusal(folder.path(), sent.error());
    return err(recycle_bin_error(sent.error()));
  }
  if (*sent == platform::FolderHandOff::NotThere)
    return err(IoError::from_kind(IoKind::Other, "폴더가 그사이 옮겨져 시스템 휴지통으로 보내지 않았습니다"));
  return {};
}

}  // namespace vellox::trash
