#include "commands/images.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "commands/dialog_wait.h"
#include "commands/storage_arg.h"
#include "dispatch/runtime.h"
#include "images/import_sources.h"
#include "images/kind.h"
#include "storage/image_links.h"
#include "images/store.h"
#include "images/viewing.h"
#include "platform/bounded_read.h"
#include "platform/dirs.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/path_guard.h"
#include "storage/state_file.h"
#include "text/unicode.h"
#include "trash/empty.h"

namespace vellox {

namespace fs = std::filesystem;

namespace {

const std::string kTooLargeMessage = "이미지가 너무 큽니다 (최대 200MB)";
constexpr std::string_view kClipboardDetail = "클립보드 이미지";

AppError invalid(std::string detail) { return AppError::of(ErrorCode::InvalidInput, std::move(detail)); }

AppError unsupported(std::string detail) {
  AppError e = AppError::of(ErrorCode::UnsupportedImage, std::move(detail));
  e.message = "지원하지 않는 형식입니다";
  return e;
}

AppError too_large(const std::string& what, std::uint64_t size) {
  AppError e = AppError::of(ErrorCode::InvalidInput, what + " (" + std::to_string(size) + " bytes)");
  e.message = kTooLargeMessage;
  return e;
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
    // A file the user picked: outside every storage.
    auto stat = VELLOX_TRY_MAP(platform::stat_path(platform::outside, path, /*follow_links=*/true), app_error_from_io);
    {
      std::lock_guard lock(sources.mutex);
      sources.paths.insert(path);
    }
    Json item = Json::object();
    item["path"] = sanitize_utf8(entry);
    item["size"] = stat.size;
    picked.push_back(std::move(item));
  }
  return picked;
}

AppResult<Json> pick_image_files(const AppHandle& app, const std::string& window) {
  // Looked up before the dialog, so that a pick is never shown only to be lost.
  auto sources = app.try_state<images::ImportSources>();
  if (!sources)
    return err(AppError::of(ErrorCode::Io, "가져올 이미지 목록이 준비되지 않았습니다"));

  FileDialogAnswer answer = ask_on_main<FileDialogAnswer>(
      app, [options = image_dialog_options(window)](Host& host, auto done) { host.pick_files(options, std::move(done)); },
      FileDialogAnswer(std::optional<std::vector<std::string>>()));
  if (!answer) return err(AppError::of(ErrorCode::Io, answer.error()));
  if (!answer->has_value()) return Json::array();  // cancelled: nothing recorded

  const std::vector<std::string> chosen = std::move(**answer);
  return run_blocking([&]() { return size_and_record(chosen, *sources); });
}

// The folder must be one the storage can hold and a link must reach
// ".assets" from it.
AppResult<void> check_import_folder(const storage::ConnectedStorage& storage, const std::string& folder) {
  if (!folder.empty()) {
    VELLOX_TRY_MAP(storage::resolve_storage_path(storage.root, folder), path_error_to_app_error);
  }
  if (!images::asset_link_for_folder(folder, "0.png")) return err(invalid("폴더: " + folder));
  return {};
}

// Stores the bytes and answers {fileName, link}; unsupported_detail names
// the source in the answer for bytes that are no image.
AppResult<Json> store_and_link(const storage::ConnectedStorage& storage, const std::string& folder,
                               std::string_view bytes, const std::string& unsupported_detail) {
  auto stored = images::store_image(storage.folder, storage.root, bytes);
  if (!stored) {
    if (stored.error().kind == images::StoreError::Kind::Unsupported)
      return err(unsupported(unsupported_detail));
    return err(app_error_from_io(*stored.error().io));
  }
  auto link = images::asset_link_for_folder(folder, *stored);
  if (!link) return err(invalid("폴더: " + folder));
  Json out = Json::object();
  out["fileName"] = *stored;
  out["link"] = *link;
  return out;
}

AppResult<Json> import_image(images::ImportSources& sources, const std::string& folder, const std::string& source,
                             const storage::ConnectedStorage& storage) {
  {
    std::lock_guard lock(sources.mutex);
    if (sources.paths.erase(fs::path(source)) == 0)
      return err(AppError::of(ErrorCode::OutsideStorage, "가져오기가 허용되지 않은 경로: " + sanitize_utf8(source)));
  }
  VELLOX_TRY(check_import_folder(storage, folder));

  // The picked file lies wherever the user chose it: outside the storage.
  auto bytes = platform::read_regular_file(platform::outside, source, kImportLimitBytes);
  if (!bytes) {
    const auto& e = bytes.error();
    switch (e.kind) {
      case platform::BoundedReadError::Kind::Io: return err(app_error_from_io(e.io));
      case platform::BoundedReadError::Kind::NotRegular:
        return err(unsupported("일반 파일이 아닙니다: " + sanitize_utf8(source)));
      case platform::BoundedReadError::Kind::TooLarge: return err(too_large(sanitize_utf8(source), e.size));
    }
  }
  return store_and_link(storage, folder, *bytes, sanitize_utf8(source));
}

// The raw body, or the same bytes as a JSON array of numbers 0-255.
AppResult<std::string> body_bytes(const Payload& payload) {
  if (const auto* raw = std::get_if<Bytes>(&payload)) {
    if (raw->size() > kImportLimitBytes + 4096) return err(too_large(std::string(kClipboardDetail), raw->size()));
    return std::string(raw->begin(), raw->end());
  }
  const Json& json = std::get<Json>(payload);
  const AppError malformed = invalid("이미지 내용 형식이 잘못되었습니다");
  if (!json.is_array()) return err(malformed);
  if (json.size() > kImportLimitBytes + 4096) return err(too_large(std::string(kClipboardDetail), json.size()));
  std::string out;
  out.reserve(json.size());
  for (const Json& v : json) {
    // Non-negative whole numbers read as unsigned; negative ones, fractions
    // and everything else are refused.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return err(malformed);
    out.push_back(static_cast<char>(v.get<std::uint64_t>()));
  }
  return out;
}

AppResult<Json> import_image_data(const Payload& payload, const storage::ConnectedStorage& storage) {
  auto bytes = VELLOX_TRY(body_bytes(payload));
  const std::size_t zero = bytes.find('\0');
  if (zero == std::string::npos) return err(invalid("폴더 구분 바이트가 없습니다"));
  const std::string folder = bytes.substr(0, zero);
  if (!text::is_valid_utf8(folder)) return err(invalid("폴더가 UTF-8이 아닙니다"));
  const std::string_view image = std::string_view(bytes).substr(zero + 1);
  if (image.size() > kImportLimitBytes) return err(too_large(std::string(kClipboardDetail), image.size()));

  VELLOX_TRY(check_import_folder(storage, folder));
  return store_and_link(storage, folder, image, std::string(kClipboardDetail));
}

// Only a plain file of ".assets" whose bytes are a known image kind, and
// only with the desktop's application for that kind. The viewer is handed a
// private copy of the file that was checked, never the path in the storage
// (see images/viewing.h).
AppResult<Json> open_image_in_photos(Host& host, images::ViewingCopies& run, const std::string& name,
                                     const storage::ConnectedStorage& storage) {
  if (!images::is_asset_file_name(name)) return err(invalid("이미지 이름이 아닙니다: " + sanitize_utf8(name)));
  const fs::path assets = storage.root / std::string(images::kAssetsDir);
  const fs::path candidate = assets / name;
  // A link inside ".assets" may lead to another of its files, not elsewhere.
  auto guarded = VELLOX_TRY_MAP(storage::path_guard(assets, candidate), path_error_to_app_error);
  // A ".assets" that leads out of the storage holds none of its images: it
  // is refused as the guard refuses a path outside.
  const auto outside_storage = [&] { return path_error_to_app_error(PathError::outside_root(candidate.native())); };
  auto st = platform::stat_path(storage.folder, guarded, /*follow_links=*/false);
  if (!st && st.error().kind() == IoKind::OutsideRoot) return err(outside_storage());
  if (!st || st->type != platform::EntryType::File) return err(file_not_found_error(sanitize_utf8(name)));

  auto cache = platform::cache_dir();
  if (!cache) return err(AppError::of(ErrorCode::Io, "이미지를 열 임시 폴더가 없습니다"));
  auto copy = images::copy_for_viewing(storage.folder, guarded, *cache, run);
  if (!copy) {
    const auto& failure = copy.error();
    if (failure.kind == images::StoreError::Kind::Unsupported) return err(unsupported(sanitize_utf8(name)));
    if (failure.io->kind() == IoKind::OutsideRoot) return err(outside_storage());
    return err(app_error_from_io(*failure.io));
  }
  auto opened = host.open_file_as(copy->path.string(), std::string(images::mime_type(copy->kind)));
  if (!opened) {
    if (opened.error().no_application)
      return err(AppError{ErrorCode::Io, "이미지를 열 프로그램이 설정되어 있지 않습니다", opened.error().text});
    return err(AppError::of(ErrorCode::Io, opened.error().text));
  }
  return Json(nullptr);
}

std::string local_date_text(const platform::LocalTimeParts& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

}  // namespace

Json cleanup_result_to_json(const CleanupResult& result) {
  Json out = Json::object();
  out["ran"] = result.ran;
  out["cleaned"] = result.cleaned;
  out["skipped"] = result.skipped;
  return out;
}

AppResult<CleanupResult> clean_unused_images(const fs::path& app_data, const storage::ConnectedStorage& storage,
                                             std::int64_t now) {
  const auto local = platform::to_local_time(now);
  if (!local) return err(AppError::of(ErrorCode::Io, "오늘 날짜를 알 수 없습니다"));
  const std::string today = local_date_text(*local);

  auto state = storage::load_storage_state(app_data, storage.id);
  if (state && state->state.last_image_cleanup == today) return CleanupResult{false, 0, false};

  const fs::path root = storage.root;

  CleanupResult result{true, 0, false};
  {
    // The images bundle lies in ".trash" marked emptied until the system
    // trash takes it: held as an emptying holds it, so that another copy's
    // take-back of returned bundles does not move its images back meanwhile.
    trash::TrashHold hold(storage, true);
    VELLOX_TRY(hold.taken());
    VELLOX_TRY_MAP(hold.opened(), app_error_from_io);
    storage::LinkedImages linked;
    storage::collect_linked_image_names(storage.folder, root, std::nullopt, linked);
    if (linked.unreadable > 0) {
      result.skipped = true;
    } else if (auto moved = trash::recycle_unused_images(storage.folder, root, linked.names, now)) {
      result.cleaned = moved->size();
      trash::remove_thumbnails(storage.id, *moved);
    } else {
      result.skipped = true;
    }
  }
  if (!result.skipped)
    (void)storage::update_storage_state(app_data, storage.id, [&](storage::StorageState& s) {
      s.last_image_cleanup = today;
      return true;
    });
  return result;
}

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
  // The imports read and write whole images: on the blocking pool, never on
  // the thread that serves the windows.
  table.async_whole(
      "import_image",
      [](std::shared_ptr<images::ImportSources> sources, std::string folder, std::string source,
         const storage::ConnectedStorage& storage) {
        return run_blocking([&] { return import_image(*sources, folder, source, storage); });
      },
      arg::state<images::ImportSources>("sources"), arg::text("folder"), arg::text("source"), arg::storage());
  table.async_whole(
      "import_image_data",
      [](std::reference_wrapper<const Payload> body, const storage::ConnectedStorage& storage) {
        return run_blocking([&] { return import_image_data(body.get(), storage); });
      },
      arg::raw_body(), arg::storage());
  table.sync(
      "open_image_in_photos",
      [](AppHandle app, std::shared_ptr<images::ViewingCopies> run, std::string name,
         const storage::ConnectedStorage& storage) { return open_image_in_photos(app.host(), *run, name, storage); },
      arg::app(), arg::state<images::ViewingCopies>("viewing"), arg::text("name"), arg::storage());
  table.async_resolver(
      "daily_image_cleanup",
      [](const fs::path& app_data, const storage::ConnectedStorage& storage) -> AppResult<Json> {
        auto result =
            VELLOX_TRY(run_blocking([&] { return clean_unused_images(app_data, storage, platform::now_ms()); }));
        return cleanup_result_to_json(result);
      },
      arg::app_data(), arg::storage());
}

}  // namespace vellox
