#include "commands/images.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "dispatch/runtime.h"
#include "images/import_sources.h"
#include "platform/fs.h"

namespace vellox {

namespace fs = std::filesystem;

namespace {

// Shows the dialog on the main thread and waits on the task's own thread for
// the user's answer; the main thread keeps serving the windows meanwhile.
FileDialogAnswer ask_in_dialog(const AppHandle& app, FileDialogOptions options) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<FileDialogAnswer> answer;
  };
  auto slot = std::make_shared<Slot>();
  auto host = app.host_ptr();
  host->post_main([host, slot, options = std::move(options)] {
    host->pick_files(options, [slot](FileDialogAnswer answer) {
      std::lock_guard lock(slot->mutex);
      if (slot->answer) return;  // a second answer would be a shell fault; the first stands
      slot->answer.emplace(std::move(answer));
      slot->cv.notify_all();
    });
  });
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->answer.has_value(); });
  return std::move(*slot->answer);
}

// Sizes the chosen files in the dialog's order and records each path as an
// allowed import source as soon as it is sized. A failure ends the whole
// pick; paths recorded before it stay recorded.
AppResult<Json> size_and_record(const std::vector<std::string>& chosen, images::ImportSources& sources) {
  Json picked = Json::array();
  for (const std::string& entry : chosen) {
    const fs::path path(entry);
    if (entry.empty() || !path.is_absolute())
      return err(AppError::of(ErrorCode::InvalidInput, "파일 시스템 경로가 아닙니다: " + sanitize_utf8(entry)));
    auto stat = platform::stat_path(path, /*follow_links=*/true);
    if (!stat) return err(app_error_from_io(stat.error()));
    {
      std::lock_guard lock(sources.mutex);
      sources.paths.insert(path);
    }
    Json item = Json::object();
    item["path"] = sanitize_utf8(entry);
    item["size"] = stat->size;
    picked.push_back(std::move(item));
  }
  return picked;
}

AppResult<Json> pick_image_files(const AppHandle& app, const std::string& window) {
  // Looked up before the dialog, so that a pick is never shown only to be lost.
  auto sources = app.try_state<images::ImportSources>();
  if (!sources)
    return err(AppError::of(ErrorCode::Io, "가져올 이미지 목록이 준비되지 않았습니다"));

  FileDialogAnswer answer = ask_in_dialog(app, image_dialog_options(window));
  if (!answer) return err(AppError::of(ErrorCode::Io, answer.error()));
  if (!answer->has_value()) return Json::array();  // cancelled: nothing recorded

  const std::vector<std::string> chosen = std::move(**answer);
  return run_blocking([&]() { return size_and_record(chosen, *sources); });
}

}  // namespace

FileDialogOptions image_dialog_options(const std::string& owner) {
  FileDialogOptions options;
  options.owner = owner;
  options.multiple = true;
  options.filter_name = "이미지";
  options.extensions = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};
  return options;
}

void register_image_commands(CommandTable& table) {
  table.async_whole(
      "pick_image_files",
      [](AppHandle app, std::string window) { return pick_image_files(app, window); }, arg::app(),
      arg::window());
}

}  // namespace vellox
