/*
 * Runs the application around a headless host and compares what it answers and leaves on disk.
 * AppFixture builds host and context; a call becomes an Invoke for the dispatcher, whose resolver
 * fills a shared slot that the fixture then reads. StorageFixture adds a folder and connects it
 * through the open_storage command or by writing config and marker directly. The free helpers
 * build expected errors and file contents and turn folder trees into maps and back.
 */
#include "json/write.h"
#include "support/storage_fixture.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "dispatch/invoke.h"
#include "storage/marker.h"
#include "watcher/self_writes.h"

namespace vellox::testing {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The application

AppFixture::AppFixture(AppOptions options) : answers_at_once_(options.answers_at_once) {
  restart(options.launch, options.main_window);
}

AppFixture::~AppFixture() {
  // Asynchronous work that still posts to the main thread finishes here,
  // while the host is alive.
  host->run_until_idle();
}

void AppFixture::restart(LaunchOptions launch, HeadlessWindow main_window) {
  // The old context goes first, while the fixture still holds the host it was built around; the
  // new one is built only after its host has the window. The user folders in dirs are left alone,
  // so what was saved there is found again.
  context.reset();
  host = std::make_shared<HeadlessHost>();
  host->add_window("main", main_window);
  context = build_app_context(host, launch);
}

bool AppFixture::has_command(const std::string& name) const { return context->commands->contains(name); }

CommandReply AppFixture::call(const std::string& command, Json args, const std::string& window) {
  return call_with(command, std::move(args), window);
}

CommandReply AppFixture::call_with(const std::string& command, Payload payload, const std::string& window) {
  // Shared with the resolver, so that an answer that comes after the wait
  // gave up writes nowhere it should not.
  auto reply = std::make_shared<std::optional<CommandReply>>();
  Invoke invoke;
  invoke.command = command;
  invoke.payload = std::move(payload);
  invoke.window = window;
  invoke.resolver = [reply](bool ok, Json value) { reply->emplace(CommandReply{ok, std::move(value)}); };
  if (!context->dispatcher.dispatch_command(std::move(invoke))) {
    ADD_FAILURE() << command << " is not a command";
    return CommandReply{false, Json(command_not_found_text(command))};
  }
  if (answers_at_once_) {
    EXPECT_TRUE(reply->has_value()) << command << " must answer before dispatch returns";
  } else {
    // Serves the main thread until the resolver has filled the slot, for two minutes at most. The
    // check after it only records a failure, so the function still goes on to return a reply.
    host->run_until([&] { return reply->has_value(); }, std::chrono::minutes(2));
    EXPECT_TRUE(reply->has_value()) << command << " never answered";
  }
  if (!reply->has_value()) return CommandReply{false, Json("no answer from " + command)};
  return std::move(**reply);
}

storage::ConnectedStorage AppFixture::connected_storage() const {
  auto found = storage::connected_storage_root(app_data());
  // Throws because GoogleTest's fatal assertions work only in functions that return void; an
  // exception leaving a test body counts as a failure too.
  if (!found) throw std::runtime_error("no connected storage: " + app_error_diagnostic(found.error()));
  return std::move(found).value();
}

fs::path AppFixture::place(const std::string& rel) const {
  fs::create_directories(dirs.home() / rel);
  return dirs.home() / rel;
}

void AppFixture::set_current_storage(const fs::path& folder, const std::string& id) const {
  auto updated = storage::update_app_config(app_data(), [&](storage::AppConfig& c) {
    c.current_storage = folder;
    // The entry's file_system is left empty here, unlike in recent_entry_of, which fills it.
    c.recent_storages = {{folder, id}};
    return true;
  });
  ASSERT_TRUE(updated.ok()) << updated.error().display();
}

// ---------------------------------------------------------------------------
// The storage

namespace {

// Maps the plain bool to Opened or None; a Recorded connection can be had only through
// StorageOptions.
StorageOptions options_connecting(bool connect) {
  StorageOptions options;
  options.connection = connect ? Connection::Opened : Connection::None;
  return options;
}

}  // namespace

StorageFixture::StorageFixture(bool connect_now) : StorageFixture(options_connecting(connect_now)) {}

// The base class is built first, so dirs, host and context are ready when the body makes root and
// sends a command. Only storage_id is moved out of options, which leaves folder and connection
// good to read below.
StorageFixture::StorageFixture(StorageOptions options)
    : AppFixture(options.app), storage_id_(std::move(options.storage_id)) {
  // Resolved, so that paths the commands answer compare equal to ours even
  // where the temporary folder lies behind a link.
  root = fs::canonical(dirs.home()) / options.folder;
  fs::create_directories(root);
  switch (options.connection) {
    case Connection::None:
      break;
    case Connection::Opened: {
      CommandReply opened = connect();
      // A constructor cannot use a fatal assertion, so a refused opening throws. The AppFixture
      // part is complete by then, and its destructor still runs.
      if (!opened.ok) throw std::runtime_error("open_storage failed: " + json::dump(opened.value));
      break;
    }
    case Connection::Recorded:
      // The running context was built before these files are written; a test that needs an
      // application started on them calls restart afterwards.
      record_connection();
      break;
  }
}

CommandReply StorageFixture::connect(bool create_if_empty) {
  return call("open_storage", Json{{"path", root.native()}, {"createIfEmpty", create_if_empty}});
}

void StorageFixture::record_connection() { record_connection(root); }

void StorageFixture::record_connection(const fs::path& folder) {
  set_current_storage(folder, storage_id_);
  auto marked = storage::create_storage_marker(platform::outside, folder, storage_id_);
  ASSERT_TRUE(marked.ok()) << marked.error().display();
}

void StorageFixture::put(const std::string& rel, const std::string& bytes) const { write_bytes(root / rel, bytes); }

std::string StorageFixture::bytes_of(const std::string& rel) const { return read_bytes(root / rel); }

bool StorageFixture::exists(const std::string& rel) const {
  std::error_code ec;
  // Looks at the entry itself, so a link counts as existing even when its target is gone. A status
  // that cannot be read gives false.
  return fs::exists(fs::symlink_status(root / rel, ec));
}

void StorageFixture::mkdirs(const std::vector<std::string>& rels) const {
  for (const auto& rel : rels) fs::create_directories(root / rel);
}

std::map<std::string, std::string> StorageFixture::snapshot(const std::string& rel) const {
  return tree_snapshot(root / rel);
}

// ---------------------------------------------------------------------------
// Free helpers

Json app_error(const std::string& code, const std::string& message, const std::string& detail) {
  return Json{{"code", code}, {"detail", detail}, {"message", message}};
}

// The message is the general "an unknown error occurred"; what was wrong and the path stand only
// in detail.
Json invalid_path_error(const std::string& text) {
  return app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "경로 형식이 잘못되었습니다: " + text);
}

Json trash_not_found_error(const std::string& text) {
  return app_error("NOT_FOUND", "파일을 찾을 수 없습니다", "삭제할 항목이 없습니다: " + text);
}

// Differs from trash_not_found_error only in detail, which speaks of an item to restore instead of
// one to delete.
Json trash_restore_not_found_error(const std::string& text) {
  return app_error("NOT_FOUND", "파일을 찾을 수 없습니다", "복원할 항목이 없습니다: " + text);
}

std::map<std::string, std::string> tree_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The iterator does not enter linked folders by default, so a link leading back up cannot make
  // the walk endless.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    // Links are asked for first, because is_directory follows them: a link to a folder would
    // otherwise be recorded as a folder and its target lost.
    if (it->is_symlink(ec)) {
      out[rel + "@"] = fs::read_symlink(it->path(), ec).string();
    } else if (!ec && it->is_directory(ec)) {
      out[rel + "/"] = "";
    } else if (!ec) {
      out[rel] = read_bytes(it->path());
    }
    // Leaves before the loop's increment, which resets ec when it succeeds and would hide the
    // error from the check below.
    if (ec) break;
  }
  // A listing cut short would compare equal to another one cut short.
  if (ec) ADD_FAILURE() << "cannot list " << folder << ": " << ec.message();
  return out;
}

void restore_tree(const fs::path& folder, const std::map<std::string, std::string>& snapshot) {
  // Empties the folder but keeps the folder itself. A link is removed as a link, its target
  // untouched.
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  // In path order a folder comes before what it holds.
  for (const auto& [rel, bytes] : snapshot) {
    if (rel.ends_with("/")) {
      // Cuts off the one-character mark that tree_snapshot added: "notes/" makes the folder
      // "notes", and "link@" below makes a link "link" to the stored target.
      fs::create_directories(folder / rel.substr(0, rel.size() - 1));
    } else if (rel.ends_with("@")) {
      fs::create_symlink(bytes, folder / rel.substr(0, rel.size() - 1));
    } else {
      write_bytes(folder / rel, bytes);
    }
  }
}

// The lines "a" and "b" give "a", "b" and the stamp comment, each ended by CR LF. With no lines
// only the stamp line is left.
std::string memo_bytes(const std::vector<std::string>& lines, const std::string& stamp) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  out += "<!-- vellox created: " + stamp + " -->\r\n";
  return out;
}

// Tests may compare these bytes exactly, so the two-space indent, the key order and the missing
// line end after the brace all count.
std::string marker_bytes(const std::string& id) {
  return "{\n  \"storageId\": \"" + id + "\",\n  \"formatVersion\": 1\n}";
}

void make_storage(const fs::path& folder, const std::string& id) {
  write_bytes(folder / ".vellox-storage", marker_bytes(id));
}

bool guarded(const std::string& key) {
  for (const auto& e : watcher::self_write_registry().entries())
    if (e.key == key && e.end) return true;
  return false;
}

storage::RecentStorage recent_entry_of(const fs::path& path, const std::string& id) {
  auto folder = platform::RootFolder::open(path);
  // When the folder cannot be opened, a text naming the path takes the place of the file system
  // id, so a failed comparison shows the reason.
  return {path, id, folder ? (*folder)->identity().file_system : std::string("(no folder at " + path.native() + ")")};
}

}  // namespace vellox::testing

namespace vellox::storage {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RecentStorage. An absent file system prints differently from an empty one, which shows as two
// quotes.
void PrintTo(const RecentStorage& entry, std::ostream* out) {
  *out << "{" << entry.path << ", \"" << entry.id << "\", "
       << (entry.file_system ? "\"" + *entry.file_system + "\"" : std::string("no file system kept")) << "}";
}

}  // namespace vellox::storage
