// The sidebar's commands through the dispatcher, on a real storage: the tree
// with its state, the created stamps of a loaded index, and the three state
// commands writing state.json.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "commands/tree.h"
#include "host/headless_host.h"
#include "index/created_stamps.h"
#include "index/search_index.h"
#include "json/write.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/scan.h"
#include "support/index_state.h"
#include "support/birth_stamp.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. run_invoke hands the environment on, because the
// child has to find the same user folders as this process.
extern char** environ;

namespace vellox {
namespace {

namespace fs = std::filesystem;

// Written to the storage's marker file and to the config alike, and also the name of the folder
// that holds state.json, so the three have to agree.
constexpr const char* kId = "tree-storage-1";

// value holds the command's result when ok is true and its error otherwise.
struct Reply {
  bool ok = false;
  Json value;
};

// A missing stamp is an explicit null in the answer, not an absent member.
Json stamp_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Created stamps by memo path, as an index holds them.
using Stamps = std::map<std::string, std::optional<std::string>>;
enum class Served { Loaded, Loading, Failed };

// Runs the real command dispatcher on a headless host. The constructor writes a storage marker and
// a config that names the folder as the current storage, so commands find it as they would in the
// app. Each test has its own user folders, and index points at the search index the commands
// themselves read.
class TreeCommands : public ::testing::Test {
 protected:
  TreeCommands() {
    host->add_window("main");
    context = build_app_context(host);
    context->state().emplace<index::SearchIndex>();  // kept if the context registered one already
    index = context->state().try_get<index::SearchIndex>();
    fs::create_directories(root);
    testing::write_bytes(root / ".vellox-storage", std::string("{\n  \"storageId\": \"") + kId +
                                                       "\",\n  \"formatVersion\": 1\n}");
    storage::AppConfig config;
    config.current_storage = root;
    config.recent_storages.push_back({root, kId});
    // An EXPECT, since the ASSERT macros return from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(storage::update_config(app_data(), config).ok());
  }
  // The plan isn't part of the fixture, so a test that ended before clearing it would pass its
  // faults on to the next one.
  ~TreeCommands() override { platform::clear_fault_plan(); }

  Reply call(const std::string& command, Json args = Json::object()) {
    Reply reply;
    // Kept apart from reply.ok, because a refused command answers too, with ok false.
    bool answered = false;
    Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(args);
    invoke.window = "main";
    invoke.resolver = [&](bool ok, Json value) {
      answered = true;
      reply.ok = ok;
      reply.value = std::move(value);
    };
    EXPECT_TRUE(context->dispatcher.dispatch_command(std::move(invoke))) << command;
    // The answer may come only while the host runs its loop. The wait ends with the answer or
    // after a minute, so a command that never answers fails the test instead of hanging it.
    host->run_until([&] { return answered; }, std::chrono::minutes(1));
    EXPECT_TRUE(answered) << command;
    return reply;
  }

  Json load_tree() {
    Reply r = call("load_tree");
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }

  // The text holds a heading and no created stamp, so a memo's date can come only from the index
  // or from the file itself.
  void put(const std::string& rel) { testing::write_bytes(root / rel, "# " + rel + "\r\n"); }

  fs::path app_data() const { return dirs.config() / "Vellox"; }
  // The state lives in the app's own data, by storage id, and not in the storage folder.
  fs::path state_file() const { return app_data() / "storages" / kId / "state.json"; }

  // Members are built in the order they are declared: root is derived from dirs, and context is
  // built from host, so both have to come after what they use.
  testing::ScopedUserDirs dirs;
  fs::path root = dirs.home() / "Memos";
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  std::unique_ptr<AppContext> context;
  std::shared_ptr<index::SearchIndex> index;

  // The connected storage, as the dispatcher hands it to the commands.
  storage::ConnectedStorage connected_storage() const {
    auto storage = storage::connected_storage_root(app_data());
    EXPECT_TRUE(storage.ok());
    // Without a storage the caller gets an empty value whose folder is null, after the failed
    // check above has been recorded.
    return storage ? *storage : storage::ConnectedStorage{};
  }

  // Makes the index serve root (none: nothing) in the given state, loaded
  // with memos of these stamps. It was loaded from the folder the storage
  // has now at that path, or with elsewhere from another folder (one that
  // stood at the path before).
  void serve(const std::optional<fs::path>& served, Served state, const Stamps& stamps, bool elsewhere = false) {
    std::shared_ptr<const platform::RootFolder> folder;
    if (served && elsewhere) {
      fs::create_directories(dirs.home() / "Elsewhere");
      // Same root path but another folder's place: this is how a test serves an index whose path
      // matches while the folder behind it doesn't.
      folder = platform::RootFolder::open(dirs.home() / "Elsewhere").value();
    } else if (served && index::same_root(*served, root)) {
      // same_root also accepts other spellings of the path, such as one with a trailing separator,
      // and those get the real folder's place. For any other path folder stays null and no place
      // is set below.
      folder = connected_storage().folder;
    }
    // Taken only now, after the storage has been looked up, and held while current is replaced, so
    // no reader sees a half-filled index.
    std::lock_guard lock(index->mutex);
    index->current.reset();
    if (!served) return;
    index->current.emplace();
    index->current->root = *served;
    if (folder) index->current->place = folder->place();
    // A loading index has no records yet, so stamps is ignored and the function ends here.
    if (state == Served::Loading) {
      index->current->state = index::Loading{};
      return;
    }
    index::IndexMap map;
    if (state == Served::Loaded) map = testing::records_with_stamps(stamps);
    index->current->state = index::Loaded{std::move(map)};
    // A failed load is held as Loaded with an empty map plus this flag. Without the flag it would
    // look like an index of a storage without memos.
    index->current->load_failed = state == Served::Failed;
  }
};

TEST_F(TreeCommands, LoadTreeAnswersTheOrderedTreeWithDepthsDatesAndTheDefaultState) {
  const auto storage = connected_storage();
  // The files in .trash and .assets are there to be left out: the checks below allow exactly two
  // memos and two folders at the top.
  for (const char* rel : {"b.md", "A.md", "Zed/z.md", "apple/a/b/c/deep.md", ".trash/old.md", ".assets/x.png"}) put(rel);
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "A.md", 1700000000999).ok());
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "b.md", 0).ok());

  const Json reply = load_tree();
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  // Compares the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"tree", "expandedFolders", "lastMemo", "sort"}));
  EXPECT_EQ(reply["expandedFolders"], Json::array());
  EXPECT_EQ(reply["lastMemo"], nullptr);
  EXPECT_EQ(reply["sort"], "modified");

  const Json& tree = reply["tree"];
  ASSERT_EQ(tree["memos"].size(), 2u);
  EXPECT_EQ(tree["memos"][0].dump(), Json({{"stem", "A"},
                                           {"path", "A.md"},
                                           {"created", stamp_json(vellox::testing::birth_stamp(root / "A.md"))},
                                           {"modifiedMs", 1700000000999}})
                                         .dump());
  EXPECT_EQ(tree["memos"][1]["stem"], "b");
  // Zero is a valid time and has to come back as a number, not as null.
  EXPECT_EQ(tree["memos"][1]["modifiedMs"], 0);

  ASSERT_EQ(tree["folders"].size(), 2u);
  // Folders are ordered without regard to case; by bytes "Zed" would come before "apple".
  EXPECT_EQ(tree["folders"][0]["name"], "apple");
  EXPECT_EQ(tree["folders"][1]["name"], "Zed");
  // apple/a/b/c: the fourth level is flagged, and its memo is listed.
  const Json* node = &tree["folders"][0];
  for (int depth = 1; depth <= 4; ++depth) {
    EXPECT_EQ((*node)["depth"], depth);
    EXPECT_EQ((*node)["tooDeep"], depth >= 4) << depth;
    // Steps down through apple, a and b but not past the fourth level, so node still points at
    // apple/a/b/c for the checks after the loop.
    if (depth < 4) node = &(*node)["folders"][0];
  }
  EXPECT_EQ((*node)["path"], "apple/a/b/c");
  EXPECT_EQ((*node)["memos"][0]["path"], "apple/a/b/c/deep.md");

  // The first load leaves the default state file.
  EXPECT_EQ(testing::read_bytes(state_file()),
            "{\n  \"expandedFolders\": [],\n  \"sort\": \"modified\",\n  \"lastMemo\": null,\n  \"lastImageCleanup\": null\n}");
}

TEST_F(TreeCommands, LoadTreeListsEveryLevelOfADeepChain) {
  // A chain of 1,000 folders with a memo on every level, and on every
  // hundredth level a second folder beside the chain's.
  constexpr int kLevels = 1000;
  std::string path;
  std::vector<std::string> paths;  // of the chain's folders, by level - 1
  for (int level = 1; level <= kLevels; ++level) {
    // One character a level keeps the chain usable as a single path: 500 names of one byte, 500 of
    // three bytes and 999 separators make 2,999 bytes, below the 4,096 that Linux allows.
    path += (path.empty() ? "" : "/") + std::string(level % 2 ? "d" : "가");
    paths.push_back(path);
  }
  fs::create_directories(root / paths.back());
  for (int level = 1; level <= kLevels; ++level) {
    put(paths[level - 1] + "/m" + std::to_string(level) + ".md");
    if (level % 100 != 0) continue;
    // paths counts from level 1 at index 0, so at level 100 index 98 is the folder of level 99,
    // and "side" lands beside the chain's folder of level 100.
    fs::create_directory(root / paths[level - 2] / "side");
    put(paths[level - 2] + "/side/s.md");
  }

  // As the window gets it, as text: a value for the test's own use is
  // built without the depth limit of the JSON a page may send.
  std::optional<std::pair<bool, std::string>> got;
  Invoke invoke;
  invoke.command = "load_tree";
  invoke.window = "main";
  invoke.resolver = Resolver::as_text([&](bool ok, std::string text) { got.emplace(ok, std::move(text)); });
  ASSERT_TRUE(context->dispatcher.dispatch_command(std::move(invoke)));
  host->run_until([&] { return got.has_value(); }, std::chrono::minutes(1));
  // On failure only the start of the answer is printed, as the whole tree would flood the log.
  ASSERT_TRUE(got && got->first) << (got ? got->second.substr(0, 200) : "no answer");
  const Json reply = Json::parse(got->second);
  // Points into reply and moves down one level a turn, so reply has to stay alive and unchanged
  // during the walk.
  const Json* folders = &reply["tree"]["folders"];
  EXPECT_EQ(reply["tree"]["memos"], Json::array());
  std::size_t memos = 0;
  for (int level = 1; level <= kLevels; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    const bool side = level % 100 == 0;
    ASSERT_EQ(folders->size(), side ? 2u : 1u);
    // "side" sorts before "가".
    const Json& folder = (*folders)[side ? 1 : 0];
    EXPECT_EQ(folder["name"], level % 2 ? "d" : "가");
    // An ASSERT: once the walk is on the wrong folder, every deeper check would fail as well.
    ASSERT_EQ(folder["path"], paths[level - 1]);
    EXPECT_EQ(folder["depth"], level);
    EXPECT_EQ(folder["tooDeep"], level >= 4);
    ASSERT_EQ(folder["memos"].size(), 1u);
    EXPECT_EQ(folder["memos"][0]["path"], paths[level - 1] + "/m" + std::to_string(level) + ".md");
    EXPECT_NE(folder["memos"][0]["modifiedMs"], nullptr);
    memos += folder["memos"].size();
    if (side) {
      EXPECT_EQ((*folders)[0]["name"], "side");
      EXPECT_EQ((*folders)[0]["memos"][0]["path"], paths[level - 2] + "/side/s.md");
      memos += (*folders)[0]["memos"].size();
    }
    folders = &folder["folders"];
  }
  // The deepest folder still has a folders array, and it is empty.
  EXPECT_EQ(*folders, Json::array());
  // One memo on each of the 1,000 levels and one in each of the 10 side folders, 1,010 in all.
  EXPECT_EQ(memos, static_cast<std::size_t>(kLevels + kLevels / 100));
}

TEST_F(TreeCommands, CreatedStampsComeFromALoadedIndexOfThisStorageOnly) {
  for (const char* rel : {"known.md", "a/x.md", "plain.md"}) put(rel);
  // Three situations: known.md has a stamp in the index, a/x.md is in the index without one and
  // must answer null, and plain.md isn't in the index at all, so its file's own stamp has to
  // serve.
  const Stamps stamps = {{"known.md", "2001-02-03 04:05"}, {"a/x.md", std::nullopt}};

  const Json file_known = stamp_json(vellox::testing::birth_stamp(root / "known.md"));
  const Json file_x = stamp_json(vellox::testing::birth_stamp(root / "a/x.md"));
  const Json file_plain = stamp_json(vellox::testing::birth_stamp(root / "plain.md"));
  // If the file had no birth time, its stamp would be null like the one from the index, and the
  // cases below couldn't tell the two sources apart.
  ASSERT_NE(file_x, nullptr) << "the file system must report birth times for this test";

  struct Case {
    const char* what;
    std::optional<fs::path> served;
    Served state;
    Json known, x;
    bool elsewhere = false;
  };
  // Only the first two cases may use the index's stamps. In the others the index is unfinished,
  // failed, absent or belongs to a different folder, and each memo has to fall back on its file's
  // stamp.
  const Case cases[] = {
      {"loaded index of this storage", root, Served::Loaded, "2001-02-03 04:05", nullptr},
      {"same folder with a trailing separator", fs::path(root.native() + "/"), Served::Loaded, "2001-02-03 04:05",
       nullptr},
      {"still loading", root, Served::Loading, file_known, file_x},
      {"its load failed", root, Served::Failed, file_known, file_x},
      {"another storage", dirs.home() / "Other", Served::Loaded, file_known, file_x},
      {"another folder that stood at this path", root, Served::Loaded, file_known, file_x, true},
      {"no storage yet", std::nullopt, Served::Loaded, file_known, file_x},
  };
  for (const auto& c : cases) {
    // Replaces whatever the case before served, so the cases don't depend on their order.
    serve(c.served, c.state, stamps, c.elsewhere);
    const Json tree = load_tree()["tree"];
    EXPECT_EQ(tree["memos"][0]["path"], "known.md");
    EXPECT_EQ(tree["memos"][0]["created"], c.known) << c.what;
    EXPECT_EQ(tree["folders"][0]["memos"][0]["created"], c.x) << c.what;
    EXPECT_EQ(tree["memos"][1]["created"], file_plain) << c.what;  // unknown to the index
  }
}

TEST_F(TreeCommands, SaveSortOrderTakesANameOrASingleKeyObject) {
  struct Case {
    Json sort;
    bool ok;
    const char* stored;  // the sort in state.json afterwards
  };
  // The cases share one state file and run in order. The third stores "modified", and each refused
  // value after it must leave that in place: two keys, a name in the wrong case, a key whose value
  // isn't null, and a number.
  const Case cases[] = {
      {"title", true, "title"},
      {Json{{"created", nullptr}}, true, "created"},
      {"modified", true, "modified"},
      {Json{{"title", nullptr}, {"created", nullptr}}, false, "modified"},
      {"Title", false, "modified"},
      {Json{{"title", 1}}, false, "modified"},
      {5, false, "modified"},
  };
  for (const auto& c : cases) {
    Reply r = call("save_sort_order", Json{{"sort", c.sort}});
    EXPECT_EQ(r.ok, c.ok) << c.sort.dump() << " " << r.value.dump();
    if (c.ok) EXPECT_EQ(r.value, nullptr);
    else EXPECT_TRUE(r.value.is_string()) << r.value.dump();  // an argument error, not an AppError
    EXPECT_EQ(load_tree()["sort"], c.stored) << c.sort.dump();
  }
  // The answers above came through load_tree; this looks at the file itself.
  EXPECT_NE(testing::read_bytes(state_file()).find("\"sort\": \"modified\""), std::string::npos);
}

TEST_F(TreeCommands, SaveExpandedFoldersStoresTheCleanedList) {
  // "a/b/" loses its trailing slash, after which "A/B" is a duplicate that differs only in case.
  // "../x", the empty string and "/abs" are no paths inside the storage, and the second "c" is a
  // repeat. A backslash and a colon are ordinary characters in a name, so the last two stay.
  Reply r = call("save_expanded_folders",
                 Json{{"folders", {"a/b/", "A/B", "../x", "", "c", "/abs", "c", "x\\y", "f:x"}}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(load_tree()["expandedFolders"], Json({"a/b", "c", "x\\y", "f:x"}));
  EXPECT_NE(testing::read_bytes(state_file())
                .find("\"expandedFolders\": [\n    \"a/b\",\n    \"c\",\n    \"x\\\\y\",\n    \"f:x\"\n  ]"),
            std::string::npos)
      << testing::read_bytes(state_file());

  // One element that isn't a string refuses the whole call, unlike an unusable path, which is
  // merely dropped. The list saved before has to survive.
  Reply bad = call("save_expanded_folders", Json{{"folders", {"a", 1}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.is_string());
  EXPECT_EQ(load_tree()["expandedFolders"], Json({"a/b", "c", "x\\y", "f:x"}));
}

TEST_F(TreeCommands, SaveLastMemoSetsAndClears) {
  struct Case {
    Json args;
    Json stored;
  };
  // The cases run in order on one state, so the null path has to clear the memo stored just before
  // it. The ".MD" path shows that the extension's case doesn't matter and is kept as given.
  const Case cases[] = {
      {Json{{"path", "notes/Plan.MD"}}, "notes/Plan.MD"},
      {Json{{"path", nullptr}}, nullptr},
      {Json{{"path", "notes/b.md/"}}, "notes/b.md"},
      {Json{{"path", "notes\\b.md"}}, "notes\\b.md"},  // a memo at the top
      {Json{{"path", "회의: 4월.md"}}, "회의: 4월.md"},
      {Json::object(), nullptr},                     // no member: none
      {Json{{"path", "notes/plan.txt"}}, nullptr},   // not a memo
  };
  for (const auto& c : cases) {
    Reply r = call("save_last_memo", c.args);
    // Every case succeeds, even the path that is no memo: it is stored as none and not answered as
    // an error.
    EXPECT_TRUE(r.ok) << c.args.dump() << " " << r.value.dump();
    EXPECT_EQ(load_tree()["lastMemo"], c.stored) << c.args.dump();
  }
}

TEST_F(TreeCommands, WithoutAConnectedStorageNothingIsReadOrWritten) {
  storage::AppConfig config;  // no current storage
  ASSERT_TRUE(storage::update_config(app_data(), config).ok());
  const std::pair<const char*, Json> calls[] = {
      {"load_tree", Json::object()},
      {"save_sort_order", Json{{"sort", "title"}}},
      {"save_expanded_folders", Json{{"folders", {"a"}}}},
      {"save_last_memo", Json{{"path", "a.md"}}},
  };
  for (const auto& [name, args] : calls) {
    Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value["code"], "STORAGE_MISSING") << name << " " << r.value.dump();
  }
  // A refused command mustn't leave a state folder behind either.
  EXPECT_FALSE(fs::exists(app_data() / "storages"));

  // A connected folder that is gone is as good as none.
  config.current_storage = dirs.home() / "Gone";
  // The missing folder is listed with a known storage id, which alone mustn't be enough to read or
  // create its state.
  config.recent_storages.push_back({dirs.home() / "Gone", kId});
  ASSERT_TRUE(storage::update_config(app_data(), config).ok());
  Reply r = call("load_tree");
  EXPECT_EQ(r.value["code"], "STORAGE_MISSING") << r.value.dump();
  EXPECT_FALSE(fs::exists(app_data() / "storages"));
}

TEST_F(TreeCommands, AFailedStateWriteIsReportedAndKeepsTheOldFile) {
  // Puts a complete state file in place first, so there is an old version to compare with after
  // the failure.
  ASSERT_TRUE(call("save_sort_order", Json{{"sort", "title"}}).ok);
  const std::string before = testing::read_bytes(state_file());
  // Makes the first call that the plan counts fail as if the disk were full; the command has to
  // answer that as DISK_FULL.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, ENOSPC});
  Reply r = call("save_sort_order", Json{{"sort", "created"}});
  // Cleared before the checks, so that reading the file back isn't hit by the plan.
  platform::clear_fault_plan();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "DISK_FULL") << r.value.dump();
  EXPECT_EQ(testing::read_bytes(state_file()), before);
  // The new text goes through a file with this extra ending, which mustn't be left behind by a
  // failed write.
  EXPECT_FALSE(fs::exists(fs::path(state_file().native() + ".tmp")));
}

// ---- the headless command runner reaches the same commands

struct RunResult {
  // Stays -1 when the program couldn't be started, and is -1 as well when it was ended by a
  // signal.
  int exit_code = -1;
  std::string out;
};

// Starts the command runner as a separate process, waits for its end and returns its exit code and
// standard output. Callers pass the home folder as scratch, which lies above the storage, so the
// output file never shows up in a tree.
RunResult run_invoke(const fs::path& scratch, const std::vector<std::string>& args) {
  const auto out_path = scratch / "invoke-out.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to a file and not a pipe: nobody reads while waitpid waits, and a long answer
  // could fill a pipe and block the child for good.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> storage = {VELLOX_INVOKE_PATH};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of storage, so storage mustn't grow or change from here until the
  // child has been started.
  for (auto& a : storage) argv.push_back(a.data());
  // The argument list of a new program has to end with a null pointer.
  argv.push_back(nullptr);
  RunResult result;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, VELLOX_INVOKE_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = testing::read_bytes(out_path);
  return result;
}

TEST_F(TreeCommands, TheCommandRunnerReachesTheTreeCommands) {
  put("n.md");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // A command without a result prints the JSON null and a newline, and exits with 0.
  const Case cases[] = {
      {{"save_sort_order", R"({"sort":"title"})"}, 0, "null\n"},
      {{"save_last_memo", R"({"path":"n.md"})"}, 0, "null\n"},
      {{"save_expanded_folders", R"({"folders":["x/"]})"}, 0, "null\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run_invoke(dirs.home(), c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  const RunResult tree = run_invoke(dirs.home(), {"load_tree"});
  ASSERT_EQ(tree.exit_code, 0) << tree.out;
  EXPECT_EQ(Json::parse(tree.out)["tree"]["memos"][0]["path"], "n.md");
  // Read by this process after the runner's processes have ended, so the values can have come only
  // through state.json.
  const Json state = load_tree();
  EXPECT_EQ(state["sort"], "title");
  EXPECT_EQ(state["lastMemo"], "n.md");
  EXPECT_EQ(state["expandedFolders"], Json({"x"}));
}

// ---- the answer written as text

// The text that load_tree answered when it built the whole reply as a JSON
// value and dumped it: the tree of the scan with the index's stamps, then
// the state. The answer written as text must be this, byte for byte.
std::string reply_as_a_value(platform::Under under, const fs::path& root, const Stamps& entries,
                             const Json& expanded, const Json& last_memo, const std::string& sort) {
  auto tree = storage::scan_storage(under, root, "", 1);
  EXPECT_TRUE(tree.ok());
  if (!tree) return {};
  // The stamps go in before the tree is turned into JSON. Memos without an entry keep the stamp
  // that the scan gave them.
  index::attach_created_stamps(*tree, testing::records_with_stamps(entries));
  Json reply = Json::object();
  // The members are added in the order in which the command writes them; another order would break
  // the comparison byte for byte.
  reply["tree"] = storage::storage_tree_to_json(*tree);
  reply["expandedFolders"] = expanded;
  reply["lastMemo"] = last_memo;
  reply["sort"] = sort;
  return json::dump(reply);
}

TEST_F(TreeCommands, LoadTreeTextIsExactlyTheDumpOfTheTreeAsAValue) {
  const auto storage = connected_storage();
  // Names that the JSON text must escape or pass through exactly.
  for (const char* rel : {"quote\".md", "back\\slash.md", "tab\tname.md", "ctl\x01.md", "del\x7f.md",
                          "emoji \xF0\x9F\x98\x80.md", "e\xCC\x81 nfd.md", "한글 메모.md", "slash/in.md",
                          "sub \"q\"/inner.MD", "a/b/c/d/deep.md", "Zed/z.md", "zed/lower.md"})
    put(rel);
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "quote\".md", -1500).ok());  // before 1970: null
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "del\x7f.md", 0).ok());
  // No folder named "한글" exists here, yet the saved list has to come back with it: the answer
  // isn't filtered by what the tree holds.
  ASSERT_TRUE(call("save_expanded_folders", Json{{"folders", {"sub \"q\"", "a/b", "한글"}}}).ok);
  ASSERT_TRUE(call("save_last_memo", Json{{"path", "한글 메모.md"}}).ok);
  ASSERT_TRUE(call("save_sort_order", Json{{"sort", "title"}}).ok);
  const Json expanded = Json({"sub \"q\"", "a/b", "한글"});

  // Covers a stamp with a time, a stamp with only a date, and a memo that the index knows without
  // a stamp.
  const Stamps entries = {{"quote\".md", "2001-02-03 04:05"},
                          {"emoji \xF0\x9F\x98\x80.md", "1999-12-31"},
                          {"a/b/c/d/deep.md", std::nullopt}};
  serve(root, Served::Loaded, entries);

  // Unlike call, this keeps the text exactly as it was written, since parsing it and dumping it
  // again could hide a difference in spelling.
  auto call_as_text = [&] {
    std::optional<std::pair<bool, std::string>> got;
    Invoke invoke;
    invoke.command = "load_tree";
    invoke.window = "main";
    invoke.resolver = Resolver::as_text([&](bool ok, std::string text) { got.emplace(ok, std::move(text)); });
    EXPECT_TRUE(context->dispatcher.dispatch_command(std::move(invoke)));
    host->run_until([&] { return got.has_value(); }, std::chrono::minutes(1));
    EXPECT_TRUE(got.has_value() && got->first);
    return got ? got->second : std::string();
  };

  const std::string expected = reply_as_a_value(storage.folder, root, entries, expanded, "한글 메모.md", "title");
  const std::string text = call_as_text();
  EXPECT_EQ(text, expected);
  // This and the next check make sure that the null time and the stamp from the index really
  // occur, so the comparison above can't pass on two texts that both lack them.
  EXPECT_NE(text.find("\"modifiedMs\":null"), std::string::npos);
  EXPECT_NE(text.find("\"created\":\"1999-12-31\""), std::string::npos);
  // A caller that takes values gets the same answer parsed.
  EXPECT_EQ(json::dump(load_tree()), expected);

  // The command runner prints the text as it was written. It loads no
  // index of its own, so the files' own stamps serve there.
  serve(root, Served::Loading, {});
  const std::string plain = call_as_text();
  EXPECT_EQ(plain, reply_as_a_value(storage.folder, root, {}, expanded, "한글 메모.md", "title"));
  const RunResult runner = run_invoke(dirs.home(), {"load_tree"});
  EXPECT_EQ(runner.exit_code, 0);
  EXPECT_EQ(runner.out, plain + "\n");
}

TEST(TreeJsonText, WritesWhatTheValueDumpWrites) {
  using storage::FolderNode;
  using storage::MemoNode;
  storage::StorageTree tree;
  // append_tree_json adds to a string it is given and returns nothing used here, so the lambda
  // supplies an empty one. An empty tree still has both arrays.
  EXPECT_EQ([&] {
    std::string out;
    append_tree_json(out, tree);
    return out;
  }(), R"({"folders":[],"memos":[]})");

  // The limits of a modification time: none, just before 1970, exactly 1970, an ordinary one and
  // the largest value the type holds.
  const std::optional<platform::FileTimeMs> times[] = {std::nullopt, -1, 0, 1700000000999,
                                                       std::numeric_limits<platform::FileTimeMs>::max()};
  // The last stamp holds bytes that aren't valid UTF-8, followed by a quote and a newline, so both
  // writers have to treat broken text alike.
  const std::optional<std::string> stamps[] = {std::nullopt, "2024-05-06 07:08", std::string("x\xff\xfe\"\n")};
  // The index picks time i and stamp i modulo 3, so the five memos have the stamps none, date,
  // broken, none, date. Each name ends in a quote, a backslash and a control character, which all
  // need escaping.
  for (std::size_t i = 0; i < 5; ++i)
    tree.memos.push_back(MemoNode{"m" + std::to_string(i) + "\"\\\x1f", "m.md", stamps[i % 3], times[i], std::nullopt});
  // The depth is the largest 32-bit unsigned number, which would come out negative if it were
  // written as a signed one.
  FolderNode inner{"in\tner", "f/in\tner", {}, {MemoNode{"é", "f/in\tner/é.md", stamps[1], times[3], std::nullopt}}, 4294967295u,
                   true};
  FolderNode folder{"f", "f", {inner, FolderNode{"empty", "f/empty", {}, {}, 2, false}}, tree.memos, 1, false};
  tree.folders = {folder, FolderNode{"g", "g", {}, {}, 1, false}};

  // Starts with text already in the string, so a writer that cleared or replaced its target
  // instead of appending would fail.
  std::string out = "{\"tree\":";
  append_tree_json(out, tree);
  EXPECT_EQ(out, "{\"tree\":" + json::dump(storage::storage_tree_to_json(tree)));
}

}  // namespace
}  // namespace vellox
