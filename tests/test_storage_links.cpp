// Links inside the storage that lead out of it: the image folder, the trash
// folder or a folder on the way pointing at a folder outside; the storage's
// own link pointed at another folder after it was opened, and the storage's
// folder replaced by another one while the app runs. No command (nor the
// image scheme) reads, writes, moves, deletes or opens anything through
// them; each answers a clear error and the other folder stays as it was.
// A storage folder that moved with its path still leading to it is the same
// storage, and every command works on it.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "commands/images.h"
#include "images/memoimg.h"
#include "platform/time.h"
#include "support/image_samples.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

Bytes image_body(const std::string& folder, const std::string& image) {
  std::string all = folder + '\0' + image;
  return Bytes(all.begin(), all.end());
}

class StorageLinks : public testing::StorageTest {
 public:
  StorageLinks() {
    outside = place("outside");
    testing::write_bytes(outside / "old.png", testing::png_bytes(testing::gradient(2, 2)));
    testing::write_bytes(outside / "m.md", testing::memo_bytes({"# 밖", "밖의 글"}));
    put("m.md", testing::memo_bytes({"# 안", "안의 글"}));
    testing::clear_program_system_trash();
  }
  // A link inside the storage at rel to the outside folder.
  void link_out(const std::string& rel) {
    fs::create_directories((root / rel).parent_path());
    fs::create_directory_symlink(outside, root / rel);
  }
  bool system_trash_is_empty() const {
    const fs::path files = testing::program_system_trash() / "files";
    return !fs::exists(files) || fs::is_empty(files);
  }

  fs::path outside;
};

struct LinkCase {
  const char* name;
  std::function<void(StorageLinks&)> prepare;
  std::function<CommandReply(StorageLinks&)> act;
  const char* code;     // the error the command answers; none: it answers ok, having done nothing
  const char* message;  // its message
};

const LinkCase kCases[] = {
    {"an image folder outside is never cleaned into the system trash",
     [](StorageLinks& t) { t.link_out(".assets"); },
     [](StorageLinks& t) -> CommandReply {
       auto result = clean_unused_images(t.app_data(), t.connected_storage(), platform::now_ms() + 3 * kDay);
       if (result) return CommandReply{true, cleanup_result_to_json(*result)};
       return CommandReply{false, app_error_to_json(result.error())};
     },
     nullptr, nullptr},
    {"moving to a trash folder outside is refused",
     [](StorageLinks& t) { t.link_out(".trash"); },
     [](StorageLinks& t) { return t.call("move_to_trash", Json{{"path", "m.md"}}); },
     "OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다"},
    {"the image store does not write into an image folder outside",
     [](StorageLinks& t) { t.link_out(".assets"); },
     [](StorageLinks& t) {
       return t.call_with("import_image_data", image_body("", testing::gif_bytes(2, 2)));
     },
     "OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다"},
    {"a memo below a folder that leads outside is not saved",
     [](StorageLinks& t) { t.link_out("mid"); },
     [](StorageLinks& t) {
       return t.call("save_memo_content",
                     Json{{"path", "mid/m.md"}, {"lines", Json::array({"# 새", "덮어쓰기"})}, {"version", nullptr}});
     },
     "OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다"},
    {"an image outside is not handed to the viewer",
     [](StorageLinks& t) { t.link_out(".assets"); },
     [](StorageLinks& t) { return t.call("open_image_in_photos", Json{{"name", "old.png"}}); },
     "OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다"},
    {"a memo is not made in a folder that leads outside",
     [](StorageLinks& t) { t.link_out("mid"); },
     [](StorageLinks& t) { return t.call("create_memo", Json{{"folder", "mid"}, {"lines", Json::array({"# 새"})}}); },
     "OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다"},
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class StorageLinkCases : public StorageLinks, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(StorageLinkCases, NothingOutsideIsTouched) {
  const LinkCase& c = GetParam();
  c.prepare(*this);
  const auto outside_before = testing::tree_snapshot(outside);
  const auto memo_before = bytes_of("m.md");

  CommandReply reply = c.act(*this);

  if (c.code) {
    EXPECT_FALSE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["code"], c.code) << reply.value.dump();
    EXPECT_EQ(reply.value["message"], c.message) << reply.value.dump();
  } else {
    // The daily clean-up takes an image folder it cannot read as empty.
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["cleaned"], 0) << reply.value.dump();
  }
  EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
  EXPECT_EQ(bytes_of("m.md"), memo_before);
  EXPECT_TRUE(system_trash_is_empty());
  EXPECT_TRUE(host->opened_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Links, StorageLinkCases, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// Every file below folder whose name ends in ext.
std::vector<fs::path> files_ending_in(const fs::path& folder, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().native().ends_with(ext)) out.push_back(it->path());
  return out;
}

// The image scheme with the image folder a link to a folder outside that
// holds real images under the names asked for, a wide one among them: no
// request answers their bytes or a preview of them, and none is made.
TEST_F(StorageLinks, TheImageSchemeServesNothingThroughAnImageFolderOutside) {
  testing::write_bytes(outside / "wide.png", testing::png_bytes(testing::gradient(1700, 4)));
  link_out(".assets");
  const auto outside_before = testing::tree_snapshot(outside);
  for (const char* path : {"original/old.png", "preview/old.png", "original/wide.png", "preview/wide.png"}) {
    SCOPED_TRACE(path);
    const auto answer = images::serve_memoimg_request(path);
    EXPECT_GE(answer.status, 400);
    EXPECT_TRUE(answer.body.empty()) << answer.body.size() << " bytes answered";
  }
  EXPECT_EQ(files_ending_in(dirs.cache(), ".webp"), std::vector<fs::path>{}) << "a preview of an outside image";
  EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
}

// The storage was opened through a link; the link is then pointed at a
// folder that is no storage. Nothing of that folder is listed, read or
// written: the storage is missing.
class RepointedStorageLink : public testing::StorageTest {
 protected:
  RepointedStorageLink() : testing::StorageTest(testing::StorageOptions().recorded("real", "repointed-id")) {}
};

TEST_F(RepointedStorageLink, AnswersStorageMissing) {
  put("m.md", testing::memo_bytes({"# 안", "안의 글"}));
  const fs::path link = place("link-parent") / "store";
  fs::create_directory_symlink(root, link);
  set_current_storage(link, "repointed-id");
  ASSERT_TRUE(call("load_tree").ok);
  ASSERT_TRUE(call("read_memo_content", Json{{"path", "m.md"}}).ok);

  const fs::path other = place("other");
  testing::write_bytes(other / "m.md", testing::memo_bytes({"# 남의 것", "남의 글"}));
  fs::remove(link);
  fs::create_directory_symlink(other, link);
  const auto other_before = testing::tree_snapshot(other);

  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"load_tree", Json::object()},
           {"read_memo_content", Json{{"path", "m.md"}}},
           {"save_memo_content", Json{{"path", "m.md"}, {"lines", Json::array({"# 새", "덮어쓰기"})}, {"version", nullptr}}},
           {"create_memo", Json{{"folder", ""}, {"lines", Json::array({"# 새"})}}},
       }) {
    SCOPED_TRACE(command);
    CommandReply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["code"], "STORAGE_MISSING") << reply.value.dump();
    EXPECT_EQ(reply.value["message"], "저장 폴더를 찾을 수 없습니다") << reply.value.dump();
  }
  EXPECT_EQ(testing::tree_snapshot(other), other_before);
  EXPECT_EQ(bytes_of("m.md"), testing::memo_bytes({"# 안", "안의 글"}));
}

// The storage's folder replaced while the app runs, after a first command
// opened it: the storage of a run is the folder it opened. Whatever lies at
// its path now (a link to another folder, another folder, even one holding
// a copy of the marker) is not that folder: every command answers that the
// storage is missing, and nothing of the other folder is listed, read,
// written or made, nor is the storage folder changed where it went.
struct Replacement {
  const char* name;
  bool marker_copy;   // the other folder holds a copy of the storage's marker
  bool through_link;  // the configuration names the storage through a link
  // Puts the other folder at the path the configuration names; the storage
  // folder is moved to away (or left where it is).
  std::function<void(const fs::path& path, const fs::path& root, const fs::path& other, const fs::path& away)> put;
};

void PrintTo(const Replacement& r, std::ostream* out) { *out << r.name; }

const Replacement kReplacements[] = {
    {"a link to another folder at the storage's path", false, false,
     [](const fs::path& path, const fs::path& root, const fs::path& other, const fs::path& away) {
       fs::rename(root, away);
       fs::create_directory_symlink(other, path);
     }},
    {"another folder at the storage's path", false, false,
     [](const fs::path& path, const fs::path& root, const fs::path& other, const fs::path& away) {
       fs::rename(root, away);
       fs::rename(other, path);
     }},
    {"another folder with a copy of the marker at the storage's path", true, false,
     [](const fs::path& path, const fs::path& root, const fs::path& other, const fs::path& away) {
       fs::rename(root, away);
       fs::rename(other, path);
     }},
    {"the storage's link pointed at a folder with a copy of the marker", true, true,
     [](const fs::path& path, const fs::path&, const fs::path& other, const fs::path&) {
       fs::remove(path);
       fs::create_directory_symlink(other, path);
     }},
    {"a new empty folder at the storage's path", false, false,
     [](const fs::path& path, const fs::path& root, const fs::path&, const fs::path& away) {
       fs::rename(root, away);
       fs::create_directory(path);
     }},
    {"a link to a folder with a copy of the marker at the storage's path", true, false,
     [](const fs::path& path, const fs::path& root, const fs::path& other, const fs::path& away) {
       fs::rename(root, away);
       fs::create_directory_symlink(other, path);
     }},
};

// Takes away what was put at the path and puts the storage folder back
// there (or the storage's link back on it).
void bring_back(const fs::path& path, const fs::path& root, const fs::path& away) {
  fs::remove_all(path);  // a link goes, not what it points at
  if (fs::exists(away))
    fs::rename(away, path);
  else
    fs::create_directory_symlink(root, path);
}

// "<code> <message>" of a refusal; "answered" for a success.
std::string refusal(const CommandReply& reply) {
  if (reply.ok) return "answered";
  if (!reply.value.is_object()) return reply.value.dump();
  return reply.value.value("code", "") + " " + reply.value.value("message", "");
}

class ReplacedStorageFolder : public testing::StorageTest, public ::testing::WithParamInterface<Replacement> {};

TEST_P(ReplacedStorageFolder, IsMissingWhileTheAppRuns) {
  const Replacement& r = GetParam();
  put("m.md", testing::memo_bytes({"# 안", "안의 글"}));
  const std::string marker = testing::read_bytes(root / ".vellox-storage");
  fs::path path = root;
  if (r.through_link) {
    path = place("link-parent") / "store";
    fs::create_directory_symlink(root, path);
    set_current_storage(path, config().recent_storages.at(0).id);
  }
  // The first command opens the storage.
  ASSERT_TRUE(call("load_tree").ok);
  ASSERT_TRUE(call("read_memo_content", Json{{"path", "m.md"}}).ok);

  const fs::path other = place("other");
  testing::write_bytes(other / "m.md", testing::memo_bytes({"# 남의 것", "남의 글"}));
  if (r.marker_copy) testing::write_bytes(other / ".vellox-storage", marker);
  const fs::path away = dirs.home() / "away";
  const auto storage_before = snapshot();
  r.put(path, root, other, away);
  const fs::path opened = fs::exists(away) ? away : root;
  const fs::path now_there = fs::canonical(path);
  ASSERT_NE(now_there, fs::canonical(opened));
  const auto there_before = testing::tree_snapshot(now_there);
  ASSERT_EQ(testing::tree_snapshot(opened), storage_before);

  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"load_tree", Json::object()},
           {"read_memo_content", Json{{"path", "m.md"}}},
           {"save_memo_content", Json{{"path", "m.md"}, {"lines", Json::array({"# 새", "덮어쓰기"})}, {"version", nullptr}}},
           {"create_memo", Json{{"folder", ""}, {"lines", Json::array({"# 새"})}}},
       }) {
    SCOPED_TRACE(command);
    CommandReply reply = call(command, args);
    EXPECT_EQ(refusal(reply), "STORAGE_MISSING 저장 폴더를 찾을 수 없습니다") << reply.value.dump();
    EXPECT_EQ(reply.value.dump().find("남의"), std::string::npos) << "answered the other folder: " << reply.value.dump();
    EXPECT_EQ(testing::tree_snapshot(now_there), there_before) << "changed the other folder";
  }
  EXPECT_EQ(testing::tree_snapshot(opened), storage_before);
}

// The page, told that the storage is missing, reconnects (at once, and with
// "다시 시도"): while another folder lies at the path, the answer is that the
// storage is missing, and neither that nor any command writes into the
// other folder (no marker with the storage's id, no memo). Once the storage
// folder is back at its path, the reconnection opens it as it was, and what
// the page still held is saved into it.
TEST_P(ReplacedStorageFolder, ReconnectingAnswersMissingUntilTheStorageIsBack) {
  const Replacement& r = GetParam();
  put("m.md", testing::memo_bytes({"# 안", "안의 글"}));
  const std::string id = config().recent_storages.at(0).id;
  fs::path path = root;
  if (r.through_link) {
    path = place("link-parent") / "store";
    fs::create_directory_symlink(root, path);
    set_current_storage(path, id);
  }
  ASSERT_TRUE(call("load_tree").ok);
  const std::string config_before = testing::read_bytes(config_file());

  const fs::path other = place("other");
  testing::write_bytes(other / "m.md", testing::memo_bytes({"# 남의 것", "남의 글"}));
  if (r.marker_copy) testing::write_bytes(other / ".vellox-storage", testing::read_bytes(root / ".vellox-storage"));
  const fs::path away = dirs.home() / "away";
  r.put(path, root, other, away);
  const fs::path now_there = fs::canonical(path);
  const auto there_before = testing::tree_snapshot(now_there);
  ASSERT_EQ(refusal(call("load_tree")), "STORAGE_MISSING 저장 폴더를 찾을 수 없습니다");

  const Json missing{{"kind", "missing"}, {"path", path.native()}, {"otherFolder", true}};
  const Json lines = Json::array({"# 안", "쓰던 글"});
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"reconnect_last_storage", Json::object()},
           {"save_memo_content", Json{{"path", "m.md"}, {"lines", lines}, {"version", nullptr}}},
           {"recreate_memo", Json{{"path", "m.md"}, {"lines", lines}}},
           {"create_memo", Json{{"folder", ""}, {"lines", Json::array({"# 새"})}}},
           {"save_conflict_copy", Json{{"path", "m.md"}, {"lines", lines}}},
           {"create_folder", Json{{"parent", ""}, {"name", "새 폴더"}}},
           {"find_interrupted_saves", Json::object()},
           {"align_memo_names", Json::object()},
           {"process_returned_bundles", Json::object()},
           {"empty_expired_trash", Json::object()},
           {"daily_image_cleanup", Json::object()},
           {"reconnect_last_storage", Json::object()},
       }) {
    SCOPED_TRACE(command);
    CommandReply reply = call(command, args);
    if (command == "reconnect_last_storage")
      EXPECT_EQ(reply.value, missing);
    else
      EXPECT_FALSE(reply.ok) << reply.value.dump();
    EXPECT_EQ(testing::tree_snapshot(now_there), there_before) << "wrote into the other folder";
  }
  EXPECT_EQ(testing::read_bytes(config_file()), config_before);

  bring_back(path, root, away);
  const Json opened = call("reconnect_last_storage").value;
  EXPECT_EQ(opened, (Json{{"kind", "opened"}, {"path", path.native()}, {"id", id}, {"regenerated", false},
                          {"recovered", false}, {"relocatedFrom", nullptr}, {"duplicateOf", nullptr}}));
  CommandReply saved = call("save_memo_content", Json{{"path", "m.md"}, {"lines", lines}, {"version", nullptr}});
  EXPECT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(bytes_of("m.md").find("쓰던 글") != std::string::npos, true);
}

INSTANTIATE_TEST_SUITE_P(Replacements, ReplacedStorageFolder, ::testing::ValuesIn(kReplacements),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });


// The storage's folder moved while the app runs, with a link left where it
// was (or the folder holding it moved, or the link the configuration names
// pointed at its new place): the configured path still leads to the folder
// the app opened, so it is the same storage, and every command works on it
// where it lies now, as it did before. None answers OUTSIDE_STORAGE for a
// path below it, and the app's own writes there stay its own.
struct Move {
  const char* name;
  bool through_link;  // the configuration names the storage through a link
  // Moves the storage folder (or what holds it) and leaves the configured
  // path leading to it; answers where the folder lies now.
  std::function<fs::path(const fs::path& path, const fs::path& root)> move;
};

void PrintTo(const Move& m, std::ostream* out) { *out << m.name; }

const Move kMoves[] = {
    {"the folder moved, a link left at its path", false,
     [](const fs::path&, const fs::path& root) {
       const fs::path away = root.parent_path() / "away";
       fs::rename(root, away);
       fs::create_directory_symlink("away", root);
       return away;
     }},
    {"the folder holding it moved, a link left at its path", false,
     [](const fs::path&, const fs::path& root) {
       const fs::path docs = root.parent_path();
       fs::rename(docs, docs.parent_path() / "docs-moved");
       fs::create_directory_symlink("docs-moved", docs);
       return docs.parent_path() / "docs-moved" / root.filename();
     }},
    {"the folder moved and the configured link pointed at it", true,
     [](const fs::path& path, const fs::path& root) {
       const fs::path away = root.parent_path() / "away";
       fs::rename(root, away);
       fs::remove(path);
       fs::create_directory_symlink(away, path);
       return away;
     }},
};

class MovedStorage : public testing::StorageTest {
 public:
  MovedStorage() : testing::StorageTest(testing::StorageOptions().recorded("docs/store", "moved-storage-id")) {}
};

struct MovedCommand {
  const char* name;
  // What the storage holds for the command, put before the move.
  std::function<void(MovedStorage&)> prepare;
  std::function<CommandReply(MovedStorage&)> act;
  // What the command left in the storage (its root is where it lies now),
  // and the answer it gave.
  std::function<void(MovedStorage&, const Json& answer)> check;
};

void PrintTo(const MovedCommand& c, std::ostream* out) { *out << c.name; }

const std::vector<std::string> kMovedMemo = {"# 메모", "옮긴 뒤에도"};

void puts_memo(MovedStorage& t) { t.put("d/m.md", testing::memo_bytes(kMovedMemo)); }

const MovedCommand kMovedCommands[] = {
    {"load_tree", puts_memo, [](MovedStorage& t) { return t.call("load_tree"); },
     [](MovedStorage&, const Json& answer) {
       EXPECT_NE(answer.dump().find("d/m.md"), std::string::npos) << answer.dump();
     }},
    {"read_memo_content", puts_memo,
     [](MovedStorage& t) { return t.call("read_memo_content", Json{{"path", "d/m.md"}}); },
     [](MovedStorage&, const Json& answer) { EXPECT_EQ(answer.value("lines", Json::array()), Json(kMovedMemo)); }},
    {"memo_info", puts_memo, [](MovedStorage& t) { return t.call("memo_info", Json{{"path", "d/m.md"}}); },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_TRUE(fs::equivalent(answer.value("location", ""), t.root / "d/m.md")) << answer.dump();
     }},
    {"save_memo_content", puts_memo,
     [](MovedStorage& t) {
       return t.call("save_memo_content",
                     Json{{"path", "d/m.md"}, {"lines", Json::array({"# 메모", "고친 글"})}, {"version", nullptr}});
     },
     [](MovedStorage& t, const Json&) {
       EXPECT_EQ(t.bytes_of("d/m.md"), testing::memo_bytes({"# 메모", "고친 글"}));
       // The save is the app's own: the watch does not take it for another
       // program's change.
       EXPECT_TRUE(testing::guarded("d/m.md"));
     }},
    {"set_memo_created", puts_memo,
     [](MovedStorage& t) { return t.call("set_memo_created", Json{{"path", "d/m.md"}, {"created", "2020-01-02 03:04"}}); },
     [](MovedStorage& t, const Json&) {
       EXPECT_EQ(t.bytes_of("d/m.md"), testing::memo_bytes(kMovedMemo, "2020-01-02 03:04"));
     }},
    {"save_conflict_copy", puts_memo,
     [](MovedStorage& t) {
       return t.call("save_conflict_copy", Json{{"path", "d/m.md"}, {"lines", Json::array({"# 메모", "사본"})}});
     },
     [](MovedStorage& t, const Json& answer) {
       ASSERT_TRUE(answer.is_string()) << answer.dump();
       EXPECT_TRUE(t.exists(answer.get<std::string>())) << answer.dump();
       EXPECT_EQ(t.bytes_of("d/m.md"), testing::memo_bytes(kMovedMemo));
     }},
    {"create_memo at the top", nullptr,
     [](MovedStorage& t) { return t.call("create_memo", Json{{"folder", ""}, {"lines", Json::array({"# 새"})}}); },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_EQ(answer, "새.md");
       EXPECT_TRUE(t.exists("새.md"));
     }},
    {"create_memo in a folder", puts_memo,
     [](MovedStorage& t) { return t.call("create_memo", Json{{"folder", "d"}, {"lines", Json::array({"# 새"})}}); },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_EQ(answer, "d/새.md");
       EXPECT_TRUE(t.exists("d/새.md"));
     }},
    {"rename_memo", puts_memo,
     [](MovedStorage& t) { return t.call("rename_memo", Json{{"path", "d/m.md"}, {"newName", "새 이름"}}); },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_EQ(answer.value("path", ""), "d/새 이름.md");
       EXPECT_TRUE(t.exists("d/새 이름.md"));
       EXPECT_FALSE(t.exists("d/m.md"));
     }},
    {"rename_memo_by_title", puts_memo,
     [](MovedStorage& t) { return t.call("rename_memo_by_title", Json{{"path", "d/m.md"}}); },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_EQ(answer, "d/메모.md");
       EXPECT_TRUE(t.exists("d/메모.md"));
     }},
    {"align_memo_names", puts_memo, [](MovedStorage& t) { return t.call("align_memo_names"); },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_EQ(answer.dump(), R"([{"from":"d/m.md","to":"d/메모.md"}])");
       EXPECT_TRUE(t.exists("d/메모.md"));
     }},
    {"move_memo",
     [](MovedStorage& t) {
       puts_memo(t);
       t.mkdirs({"e"});
     },
     [](MovedStorage& t) { return t.call("move_memo", Json{{"path", "d/m.md"}, {"folder", "e"}}); },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_EQ(answer, "e/m.md");
       EXPECT_EQ(t.bytes_of("e/m.md"), testing::memo_bytes(kMovedMemo));
     }},
    {"move_to_trash and restore_from_trash", puts_memo,
     [](MovedStorage& t) {
       CommandReply trashed = t.call("move_to_trash", Json{{"path", "d/m.md"}});
       if (!trashed.ok) return trashed;
       EXPECT_FALSE(t.exists("d/m.md"));
       return t.call("restore_from_trash", Json{{"entry", trashed.value.value("entry", "")}});
     },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_EQ(answer.value("path", ""), "d/m.md");
       EXPECT_EQ(t.bytes_of("d/m.md"), testing::memo_bytes(kMovedMemo));
     }},
    {"create_folder", puts_memo,
     [](MovedStorage& t) { return t.call("create_folder", Json{{"parent", "d"}, {"name", "하위"}}); },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_EQ(answer, "d/하위");
       EXPECT_TRUE(fs::is_directory(t.root / "d/하위"));
     }},
    {"rename_folder", puts_memo,
     [](MovedStorage& t) { return t.call("rename_folder", Json{{"path", "d"}, {"newName", "f"}}); },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_EQ(answer, "f");
       EXPECT_EQ(t.bytes_of("f/m.md"), testing::memo_bytes(kMovedMemo));
     }},
    {"move_folder",
     [](MovedStorage& t) {
       puts_memo(t);
       t.mkdirs({"e"});
     },
     [](MovedStorage& t) { return t.call("move_folder", Json{{"path", "d"}, {"target", "e"}}); },
     [](MovedStorage& t, const Json& answer) {
       EXPECT_EQ(answer.value("path", ""), "e/d");
       EXPECT_EQ(t.bytes_of("e/d/m.md"), testing::memo_bytes(kMovedMemo));
     }},
    {"import_image_data", puts_memo,
     [](MovedStorage& t) {
       return t.call_with("import_image_data", image_body("d", testing::png_bytes(testing::gradient(3, 2))));
     },
     [](MovedStorage& t, const Json& answer) {
       const std::string link = answer.dump();
       EXPECT_NE(link.find("../.assets/"), std::string::npos) << link;
       EXPECT_EQ(files_ending_in(t.root / ".assets", ".png").size(), 1u) << link;
     }},
    {"the image scheme", [](MovedStorage& t) { t.put(".assets/p.png", testing::png_bytes(testing::gradient(2, 2))); },
     [](MovedStorage&) {
       const auto answer = images::serve_memoimg_request("original/p.png");
       return CommandReply{answer.status < 400, Json(answer.status)};
     },
     [](MovedStorage&, const Json&) {}},
};

class MovedStorageCommands : public MovedStorage,
                             public ::testing::WithParamInterface<std::tuple<Move, MovedCommand>> {};

TEST_P(MovedStorageCommands, WorkOnTheFolderWhereItLiesNow) {
  const auto& [move, command] = GetParam();
  fs::path path = root;
  if (move.through_link) {
    path = place("link-parent") / "store";
    fs::create_directory_symlink(root, path);
    set_current_storage(path, "moved-storage-id");
  }
  if (command.prepare) command.prepare(*this);
  // The first command opens the storage where it lies.
  ASSERT_TRUE(call("load_tree").ok);

  root = move.move(path, root);
  ASSERT_EQ(fs::canonical(path), fs::canonical(root));

  const CommandReply reply = command.act(*this);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  command.check(*this, reply.value);
}

INSTANTIATE_TEST_SUITE_P(Moves, MovedStorageCommands,
                         ::testing::Combine(::testing::ValuesIn(kMoves), ::testing::ValuesIn(kMovedCommands)),
                         [](const auto& info) {
                           std::string name = std::string(std::get<0>(info.param).name) + " " +
                                              std::get<1>(info.param).name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace vellox

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;

// A folder on another device than the test's home folder, removed after
// the test; empty when the machine has none.
class OtherDevice {
 public:
  OtherDevice(const fs::path& home) {
    struct stat here {}, there {};
    if (::stat(home.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) return;
    std::string tmpl = "/dev/shm/vellox-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~OtherDevice() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class LostStorage : public testing::StorageTest {
 protected:
  LostStorage() {
    put("m.md", testing::memo_bytes({"# 안", "안의 글"}));
    id = config().recent_storages.at(0).id;
  }
  Json opened(const fs::path& path, bool regenerated) const {
    return Json{{"kind", "opened"}, {"path", path.native()}, {"id", id}, {"regenerated", regenerated},
                {"recovered", false}, {"relocatedFrom", nullptr}, {"duplicateOf", nullptr}};
  }
  std::string id;
};

// The storage moved away on its own mounted file system, and a copy of it
// on another device put at its path (a link to it): the storage may still
// lie on that file system, so the copy is not taken for it, and nothing is
// written into it. (A drive taken away and plugged in again, whose file
// system went, is the storage by its marker: test_storage_drives.cpp.)
TEST_F(LostStorage, ACopyOnAnotherDeviceIsNotTheStorageWhileItsFileSystemIsMounted) {
  OtherDevice drive(dirs.home());
  if (drive.path().empty()) GTEST_SKIP() << "no folder on another device than " << dirs.home() << " (/dev/shm)";
  ASSERT_TRUE(call("load_tree").ok);
  const fs::path copy = drive.path() / "store";
  fs::copy(root, copy, fs::copy_options::recursive);
  const fs::path away = dirs.home() / "away";
  fs::rename(root, away);
  fs::create_directory_symlink(copy, root);
  const auto copy_before = testing::tree_snapshot(copy);

  EXPECT_EQ(call("reconnect_last_storage").value, (Json{{"kind", "missing"}, {"path", root.native()}, {"otherFolder", true}}));
  const Json lines = Json::array({"# 안", "기다린 글"});
  EXPECT_EQ(refusal(call("save_memo_content", Json{{"path", "m.md"}, {"lines", lines}, {"version", nullptr}})),
            "STORAGE_MISSING 저장 폴더를 찾을 수 없습니다");
  EXPECT_EQ(testing::tree_snapshot(copy), copy_before);

  fs::remove(root);
  fs::rename(away, root);
  EXPECT_EQ(call("reconnect_last_storage").value, opened(root, false));
  CommandReply saved = call("save_memo_content", Json{{"path", "m.md"}, {"lines", lines}, {"version", nullptr}});
  EXPECT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_NE(bytes_of("m.md").find("기다린 글"), std::string::npos);
  EXPECT_EQ(testing::tree_snapshot(copy), copy_before);
}

// While the storage is missing the user may pick a folder. The storage's
// own folder, moved elsewhere, is the storage; a copy of it picked while
// the storage may still lie on its mounted file system is another folder
// under its id, and the answer says so (folderRound), so that the page
// keeps the two apart.
TEST_F(LostStorage, APickedFolderIsTheStorageOnlyWhenItIsItsFolder) {
  ASSERT_TRUE(call("load_tree").ok);
  const fs::path away = dirs.home() / "away";
  const fs::path copy = dirs.home() / "copy";
  fs::rename(root, away);
  fs::copy(away, copy, fs::copy_options::recursive);
  EXPECT_EQ(call("reconnect_last_storage").value, (Json{{"kind", "missing"}, {"path", root.native()}}));

  Json other = opened(copy, false);
  other["folderRound"] = 1;
  EXPECT_EQ(call("open_storage", Json{{"path", copy.native()}, {"createIfEmpty", true}}).value, other);
  EXPECT_EQ(call("open_storage", Json{{"path", away.native()}, {"createIfEmpty", false}}).value, opened(away, false));
}

// The storage's folder deleted while the app runs, and a folder made again
// at its path: the reconnection finds no storage there, but a pick of that
// folder is the user's answer: it is the storage (the same round, its
// marker written again), and what waited is saved into it.
TEST_F(LostStorage, AFolderPickedAtTheLostStoragesPathIsTheUsersAnswer) {
  ASSERT_TRUE(call("load_tree").ok);
  fs::remove_all(root);
  EXPECT_EQ(call("reconnect_last_storage").value, (Json{{"kind", "missing"}, {"path", root.native()}}));
  fs::create_directory(root);
  EXPECT_EQ(call("reconnect_last_storage").value, (Json{{"kind", "missing"}, {"path", root.native()}, {"otherFolder", true}}));
  EXPECT_FALSE(fs::exists(root / ".vellox-storage"));

  EXPECT_EQ(call("open_storage", Json{{"path", root.native()}, {"createIfEmpty", true}}).value, opened(root, true));
  EXPECT_EQ(testing::read_bytes(root / ".vellox-storage"), testing::marker_bytes(id));
  const Json lines = Json::array({"# 안", "기다린 글"});
  CommandReply saved = call("recreate_memo", Json{{"path", "m.md"}, {"lines", lines}});
  EXPECT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_NE(bytes_of("m.md").find("기다린 글"), std::string::npos);
}

// A new run knows no folder it opened before: the storage's link pointed
// at a folder without a marker is opened there by the rules of any start
// (the marker written again with the id the recent list remembers), while
// within the run that opened the storage it is missing.
TEST_F(LostStorage, ANewRunFollowsARepointedLinkByTheStartRules) {
  const fs::path link = place("link-parent") / "store";
  fs::create_directory_symlink(root, link);
  set_current_storage(link, id);
  ASSERT_TRUE(call("load_tree").ok);
  const fs::path other = place("other");
  testing::write_bytes(other / "n.md", testing::memo_bytes({"# 남의 것"}));
  fs::remove(link);
  fs::create_directory_symlink(other, link);

  EXPECT_EQ(call("reconnect_last_storage").value, (Json{{"kind", "missing"}, {"path", link.native()}, {"otherFolder", true}}));
  EXPECT_FALSE(fs::exists(other / ".vellox-storage"));

  restart();
  EXPECT_EQ(call("reconnect_last_storage").value, opened(link, true));
  EXPECT_EQ(testing::read_bytes(other / ".vellox-storage"), testing::marker_bytes(id));
}

}  // namespace
}  // namespace vellox
