#pragma once
// The application as a page has it, for tests that go through the commands:
// the user folders point into a fresh temporary folder, a full app context
// runs around a headless host with a "main" window, and every call goes
// through its dispatcher. StorageFixture adds a storage folder "store" (or
// another name) inside the home folder, connected the way a test asks for.
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "error.h"
#include "host/headless_host.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "support/temp_dir.h"

namespace vellox::testing {

struct CommandReply {
  bool ok = false;
  Json value;
};

// The value a command rejects with for an AppError.
Json app_error(const std::string& code, const std::string& message, const std::string& detail);
// Three of them: a malformed path (with the text the error carries), a
// trash item or bundle that does not exist, and a bundle that is not there
// to restore.
Json invalid_path_error(const std::string& text);
Json trash_not_found_error(const std::string& text);
Json trash_restore_not_found_error(const std::string& text);

struct AppOptions {
  LaunchOptions launch;
  HeadlessWindow main_window;
  // Every command must answer before dispatch returns (the synchronous
  // ones), and the main thread is not served in between. Otherwise the main
  // thread is served until the answer comes.
  bool answers_at_once = false;

  AppOptions& answering_at_once() {
    answers_at_once = true;
    return *this;
  }
};

class AppFixture {
 public:
  explicit AppFixture(AppOptions options = {});
  ~AppFixture();
  AppFixture(const AppFixture&) = delete;
  AppFixture& operator=(const AppFixture&) = delete;

  // A fresh application on the same user folders, as after a start.
  void restart(LaunchOptions launch = {}, HeadlessWindow main_window = {});

  bool has_command(const std::string& name) const;
  // Dispatches from the window with that label ("main" unless given). A
  // command the dispatcher does not know fails the test and answers not ok
  // with the dispatcher's "not found" text; so does one that never answers,
  // with "no answer from <command>".
  CommandReply call(const std::string& command, Json args = Json::object(), const std::string& window = "main");
  // The same with any payload, a raw byte body among them.
  CommandReply call_with(const std::string& command, Payload payload, const std::string& window = "main");

  // $XDG_CONFIG_HOME/Vellox and its config.json.
  std::filesystem::path app_data() const { return dirs.config() / "Vellox"; }
  std::filesystem::path config_file() const { return app_data() / "config.json"; }
  storage::AppConfig config() const { return storage::load_config(app_data()).config; }
  // The connected storage, as the dispatcher hands it to a command; fails
  // the test when none is connected.
  storage::ConnectedStorage connected_storage() const;
  // A folder below the home folder, created.
  std::filesystem::path place(const std::string& rel) const;
  // What an opening leaves in config.json: the folder as the current storage
  // and as the only recent one, under id, with no file system kept (as an
  // older version left it). The other settings stay.
  void set_current_storage(const std::filesystem::path& folder, const std::string& id) const;

  ScopedUserDirs dirs;
  std::shared_ptr<HeadlessHost> host;
  std::unique_ptr<AppContext> context;

 private:
  bool answers_at_once_;
};

// How the storage folder is connected when the fixture starts.
enum class Connection {
  None,      // the folder exists; nothing is connected
  Opened,    // open_storage with createIfEmpty, as a page does
  Recorded,  // marker and config.json written as an earlier opening left them
};

struct StorageOptions {
  AppOptions app;
  Connection connection = Connection::Opened;
  // The storage folder's name inside the home folder.
  std::string folder = "store";
  // The storage id of a Recorded connection.
  std::string storage_id = "0123456789abcdef0123456789abcdef";

  StorageOptions& answering_at_once() {
    app.answering_at_once();
    return *this;
  }
  // A Recorded connection of the folder of that name under id.
  StorageOptions& recorded(std::string folder_name, std::string id) {
    connection = Connection::Recorded;
    folder = std::move(folder_name);
    storage_id = std::move(id);
    return *this;
  }
};

class StorageFixture : public AppFixture {
 public:
  // connect: open the storage at once (with createIfEmpty); otherwise the
  // folder exists but nothing is connected yet.
  explicit StorageFixture(bool connect = true);
  explicit StorageFixture(StorageOptions options);

  // open_storage on the storage folder; the reply's value is the outcome.
  CommandReply connect(bool create_if_empty = true);
  // The marker and config.json as an opening leaves them, for folder (the
  // storage folder unless given) under the fixture's storage id.
  void record_connection();
  void record_connection(const std::filesystem::path& folder);

  // Files by storage-relative path, with '/' separators; parent folders are
  // made as needed.
  void put(const std::string& rel, const std::string& bytes) const;
  std::string bytes_of(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  void mkdirs(const std::vector<std::string>& rels) const;

  // Everything below the root (or below rel), links not followed; see
  // tree_snapshot.
  std::map<std::string, std::string> snapshot(const std::string& rel = "") const;

  // The storage folder, links resolved.
  std::filesystem::path root;

 private:
  std::string storage_id_;
};

// A GoogleTest fixture around an AppFixture or a StorageFixture; a fault plan
// that a test left set ends with the test.
template <class Fixture>
class FixtureTest : public ::testing::Test, public Fixture {
 protected:
  template <class... Args>
  explicit FixtureTest(Args&&... args) : Fixture(std::forward<Args>(args)...) {}
  ~FixtureTest() override { platform::clear_fault_plan(); }
};
using AppTest = FixtureTest<AppFixture>;
using StorageTest = FixtureTest<StorageFixture>;

// Everything below folder, links not followed, by path relative to it with
// '/' separators: a file maps to its bytes, a folder "<rel>/" to "", a link
// "<rel>@" to its target.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder);
// Puts folder back as a tree_snapshot of it read: what the snapshot does not
// hold goes, the rest is written again (times are not kept).
void restore_tree(const std::filesystem::path& folder, const std::map<std::string, std::string>& snapshot);

// A memo as the app writes it: the lines with CR LF after each, then the
// created-stamp line.
std::string memo_bytes(const std::vector<std::string>& lines, const std::string& stamp = "2024-03-05 09:41");

// The bytes of a storage marker as the app writes them, and a folder made a
// storage by writing them.
std::string marker_bytes(const std::string& id);
void make_storage(const std::filesystem::path& folder, const std::string& id);

// Whether a self-write guard covered key and has ended.
bool guarded(const std::string& key);

// The recent entry an opening of the folder at path under id writes: with
// the id of the file system the folder lies on ("" where it has none).
storage::RecentStorage recent_entry_of(const std::filesystem::path& path, const std::string& id);

}  // namespace vellox::testing

namespace vellox::storage {
// How a failing test shows a recent entry.
void PrintTo(const RecentStorage& entry, std::ostream* out);
}  // namespace vellox::storage
