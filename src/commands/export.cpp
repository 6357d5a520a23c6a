/*
 * Renders a memo of the connected storage as HTML, either as a title and body handed back for
 * printing or as a whole document written to a file the user picks. Both ways resolve the memo
 * path against the storage, read the file beneath its open folder and share one renderer, told
 * apart by the export flag. An export alternates between threads: the path check and the writing
 * go to the blocking pool, and the save dialog between them is shown on the main thread.
 */
#include "commands/export.h"

#include <cctype>

#include "commands/dialog_wait.h"
#include "commands/memo.h"
#include "dispatch/runtime.h"
#include "images/html.h"
#include "images/html_document.h"
#include "memo/format.h"
#include "storage/atomic.h"

namespace vellox {

namespace fs = std::filesystem;

namespace {

// Turns the memo reader's own error into an AppError, so that both callers can pass it on with
// VELLOX_TRY.
AppResult<memo::MemoFile> read_memo(const storage::ConnectedStorage& storage, const fs::path& file) {
  auto read = memo::read_memo_file(storage.folder, file);
  if (!read) return err(read.error().to_app_error());
  return std::move(read).value();
}

AppResult<Json> print_memo_body(const storage::ConnectedStorage& storage, const std::string& path) {
  auto memo = VELLOX_TRY(memo_cmd::resolve_memo_path(storage, path));
  auto file = VELLOX_TRY(read_memo(storage, memo.full));
  const auto& lines = file.text.lines;
  Json out = Json::object();
  out["title"] = images::plain_title(lines);
  out["html"] = images::render_memo_html(storage.folder, memo.root, lines, /*export_mode=*/false).html;
  return out;
}

// The memo file's name without its extension (a name whose only dot leads
// it is kept whole), and ".html".
std::string default_export_name(const fs::path& memo_file) {
  std::string name = memo_file.filename().string();
  // The last dot decides: "plan.v2.md" becomes "plan.v2.html", while ".md" gives ".md.html".
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) name.erase(dot);
  return sanitize_utf8(name) + ".html";
}

// Looks at the last path component alone, ignoring case: "a.HTM" passes, "a.html.txt" fails, and
// so does ".html", whose only dot leads it.
bool is_html_target(const fs::path& target) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  // The cast to unsigned char matters: bytes of a UTF-8 name can be negative as char, and
  // std::tolower is undefined for those.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "html" || ext == "htm";
}

AppResult<Json> export_memo_html(const AppHandle& app, const std::string& window, const std::string& path,
                                 const storage::ConnectedStorage& storage) {
  // Checked before the dialog: nothing is asked for a path that is no memo.
  auto memo = VELLOX_TRY(run_blocking([&] { return memo_cmd::resolve_memo_path(storage, path); }));

  SaveDialogAnswer answer = ask_on_main<SaveDialogAnswer>(
      app, [options = export_dialog_options(window, default_export_name(memo.full))](Host& host, auto done) {
        host.save_file(options, std::move(done));
      },
      SaveDialogAnswer(std::optional<std::string>()));
  if (!answer) return err(AppError::of(ErrorCode::Io, answer.error()));
  // An empty answer is also what ask_on_main returns when the app is ending, so both cases reply
  // null and write nothing.
  if (!answer->has_value()) return Json(nullptr);
  const std::string chosen = **answer;
  const fs::path target(chosen);
  // A relative path would otherwise be taken from the process's working directory.
  if (chosen.empty() || !target.is_absolute())
    return err(AppError::of(ErrorCode::InvalidInput, "파일 시스템 경로가 아닙니다: " + sanitize_utf8(chosen)));

  // Passes the page's path, not the memo resolved above: the dialog may have been open for long,
  // so the memo is resolved and read afresh.
  auto written = VELLOX_TRY(run_blocking([&] { return write_memo_html_document(storage, path, target); }));
  Json out = Json::object();
  out["fileName"] = written;
  return out;
}

}  // namespace

SaveDialogOptions export_dialog_options(const std::string& owner, const std::string& default_name) {
  SaveDialogOptions options;
  options.owner = owner;
  options.title = "HTML로 내보내기";
  options.filter_name = "HTML 문서";
  // Keep in step with is_html_target, which refuses any other extension after the dialog.
  options.extensions = {"html", "htm"};
  options.default_name = default_name;
  return options;
}

// The document is built whole in memory before the save, so a refused target or a memo that cannot
// be read leaves an existing file untouched. A missing extension is refused, not added.
AppResult<std::string> write_memo_html_document(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                                const fs::path& target) {
  if (!is_html_target(target)) {
    AppError e = AppError::of(ErrorCode::InvalidInput, sanitize_utf8(target.string()));
    e.message = "HTML 파일(.html)로만 내보낼 수 있습니다";
    return err(std::move(e));
  }
  auto memo = VELLOX_TRY(memo_cmd::resolve_memo_path(storage, memo_path));
  auto file = VELLOX_TRY(read_memo(storage, memo.full));
  const auto& lines = file.text.lines;
  const images::RenderedHtml body = images::render_memo_html(storage.folder, memo.root, lines, /*export_mode=*/true);
  const std::string document = images::render_html_document(images::plain_title(lines), body.html, body.uses_web_images);
  // The file the user chose in the save dialog: wherever it lies, it is
  // not reached through the storage.
  VELLOX_TRY_MAP(storage::safe_save(platform::outside, target, document), app_error_from_io);
  return sanitize_utf8(target.filename().string());
}

void register_export_commands(CommandTable& table) {
  // Reading the memo and its images is file work: on the blocking pool,
  // never on the thread that serves the windows.
  table.async_whole(
      "print_memo_body",
      [](std::string path, const storage::ConnectedStorage& storage) {
        return run_blocking([&] { return print_memo_body(storage, path); });
      },
      arg::text("path"), arg::storage());
  table.async_whole(
      "export_memo_html",
      [](AppHandle app, std::string window, std::string path, const storage::ConnectedStorage& storage) {
        // Not wrapped in run_blocking: this call waits for the dialog and sends its file steps to
        // the pool itself.
        return export_memo_html(app, window, path, storage);
      },
      arg::app(), arg::window(), arg::text("path"), arg::storage());
}

}  // namespace vellox
