// Where the storage ends, for the commands that take a path outside it (a
// backup folder or archive, a folder to move the storage to, a folder to
// open as a storage): such a place may be spelled through the storage's own
// path with "..", as "<storage>/../bk" for the folder "bk" beside the
// storage. No link is involved, and nothing is read or written below the
// storage through that spelling: each command answers and does exactly what
// it does for the plain spelling of the same place, and what it keeps (the
// backup location, the current storage) is that plain spelling, so that it
// still names the place after the storage's folder is renamed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/storage_fixture.h"
#include "support/system_trash.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;
using testing::StorageFixture;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

const std::string kId = "0123456789abcdef0123456789abcdef";

// The storage of every case: memos, a folder, an image.
class BoundaryStorage : public StorageFixture {
 public:
  BoundaryStorage() : StorageFixture(testing::StorageOptions{}.recorded("store", kId)) {
    put("일기.md", testing::memo_bytes({"# 일기"}));
    put("여행/계획.md", testing::memo_bytes({"# 계획"}));
    put(".assets/a.png", "png");
  }
  // The home folder as the storage's path spells it.
  fs::path home() const { return root.parent_path(); }
};

// The bytes of a backup archive of that storage, made once: every case that
// reads an archive reads the same one.
const std::string& archive_bytes() {
  static const std::string bytes = [] {
    BoundaryStorage storage;
    CommandReply made = storage.call("backup_start");
    EXPECT_TRUE(made.ok) << made.value.dump();
    for (const auto& e : fs::recursive_directory_iterator(storage.home()))
      if (e.path().extension() == ".zip") return testing::read_bytes(e.path());
    ADD_FAILURE() << "backup_start wrote no archive";
    return std::string();
  }();
  return bytes;
}

struct DotCase {
  const char* name;
  const char* command;
  // Where the path leads, relative to the home folder (the storage is
  // "store" in it).
  std::string place;
  // The arguments for the path as spelled.
  std::function<Json(const std::string& path)> args;
  // What the place holds before the command.
  std::function<void(BoundaryStorage&)> prepare = nullptr;
  // What the command did, beyond its answer.
  std::function<Json(BoundaryStorage&)> did = nullptr;
};

void PrintTo(const DotCase& c, std::ostream* out) { *out << c.name; }

Json path_arg(const std::string& path) { return Json{{"path", path}}; }
Json move_arg(const std::string& path) { return Json{{"path", path}, {"inSubfolder", false}}; }

Json subfolder_arg(const std::string& path) { return Json{{"parent", path}}; }
Json open_arg(const std::string& path) { return Json{{"path", path}, {"createIfEmpty", true}}; }

void make_folder(BoundaryStorage& s, const std::string& rel) { fs::create_directories(s.home() / rel); }
// The storages the configuration names: the current one and the recent list.
Json stored_storages(BoundaryStorage& s) {
  const auto config = s.config();
  Json recent = Json::array();
  for (const auto& entry : config.recent_storages) recent.push_back(entry.path.native());
  return Json{{"current", config.current_storage ? config.current_storage->native() : ""}, {"recent", recent}};
}
// The archive's time is what an inspection answers as the time of the
// backup: both runs put the same archive with the same time.
void put_archive(BoundaryStorage& s, const std::string& rel) {
  testing::write_bytes(s.home() / rel, archive_bytes());
  fs::last_write_time(s.home() / rel,
                      fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
}

const DotCase kCases[] = {
    {"a backup folder beside the storage", "set_backup_location", "bk", path_arg,
     [](BoundaryStorage& s) { make_folder(s, "bk"); },
     [](BoundaryStorage& s) { return Json(s.config().backup.location ? s.config().backup.location->native() : ""); }},
    {"a missing backup folder beside the storage", "set_backup_location", "missing", path_arg},
    {"a backup folder inside the storage", "set_backup_location", "store/여행", path_arg, nullptr,
     [](BoundaryStorage& s) { return Json(s.config().backup.location ? s.config().backup.location->native() : ""); }},
    {"an archive beside the storage", "backup_inspect", "b.zip", path_arg,
     [](BoundaryStorage& s) { put_archive(s, "b.zip"); }},
    {"a missing archive beside the storage", "backup_inspect", "missing.zip", path_arg},
    {"restoring an archive beside the storage", "backup_restore", "b.zip", path_arg,
     [](BoundaryStorage& s) {
       put_archive(s, "b.zip");
       s.put("새 메모.md", testing::memo_bytes({"# 나중에 쓴 메모"}));
     },
     [](BoundaryStorage& s) { return Json(s.snapshot()); }},
    {"a move target beside the storage", "check_move_target", "new", move_arg,
     [](BoundaryStorage& s) { make_folder(s, "new"); }},
    {"a move target beside the storage, its name beginning with the storage's", "check_move_target", "store-2",
     move_arg, [](BoundaryStorage& s) { make_folder(s, "store-2"); }},
    {"the storage itself as the move target", "check_move_target", "store", move_arg},
    {"a folder inside the storage as the move target", "check_move_target", "store/여행", move_arg},
    {"moving the storage beside itself", "move_storage", "new", move_arg,
     [](BoundaryStorage& s) { make_folder(s, "new"); },
     [](BoundaryStorage& s) {
       return Json{{"target", testing::tree_snapshot(s.home() / "new")},
                   {"current", s.config().current_storage ? s.config().current_storage->native() : ""},
                   {"storage", s.snapshot()}};
     }},
    {"moving the storage into a folder of its own", "move_storage", "store/여행", move_arg, nullptr,
     [](BoundaryStorage& s) { return Json(s.snapshot()); }},
    {"opening an empty folder beside the storage", "open_storage", "other", open_arg,
     [](BoundaryStorage& s) { make_folder(s, "other"); }, stored_storages},
    {"opening the storage itself", "open_storage", "store", open_arg, nullptr, stored_storages},
    {"opening a folder inside the storage", "open_storage", "store/여행", open_arg, nullptr, stored_storages},
    {"opening a storage in a folder beside the storage", "open_storage_in_subfolder", "bk", subfolder_arg,
     [](BoundaryStorage& s) { make_folder(s, "bk"); },
     [](BoundaryStorage& s) {
       // The names made there (the marker holds the id the storage drew).
       Json made = Json::array();
       for (const auto& entry : testing::tree_snapshot(s.home() / "bk")) made.push_back(entry.first);
       Json did = stored_storages(s);
       did["made"] = made;
       return did;
     }},
};

// The text with the place and the home folder put as words, so that the
// answers of two runs (each in a home folder of its own) compare. An answer
// may quote the path as it was spelled, so both spellings name the place
// there; what a command did must name it by its plain spelling alone.
enum class Spellings { Both, PlainOnly };

std::string without_paths(std::string text, const BoundaryStorage& s, const std::string& place,
                          Spellings spellings) {
  const std::string home = s.home().native();
  auto replace_all = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  if (spellings == Spellings::Both) replace_all(home + "/store/../" + place, "<the place>");
  replace_all(home + "/" + place, "<the place>");
  replace_all(home, "<home>");
  return text;
}

// What of an answer must agree: a refusal's code and message (its detail
// may quote the path as spelled), or the whole value given, less the moment
// it was given at and the id a new storage drew.
Json comparable_answer(const CommandReply& reply) {
  Json value = reply.value;
  if (!reply.ok && value.is_object()) return Json{{"refused", value.value("code", "") + " " + value.value("message", "")}};
  if (value.is_object()) {
    value.erase("preBackupAt");
    if (value.value("id", "") != kId) value.erase("id");
  }
  return Json{{"answered", value}};
}

class DottedSpelling : public ::testing::TestWithParam<DotCase> {
 protected:
  ~DottedSpelling() override { platform::clear_fault_plan(); }
};

TEST_P(DottedSpelling, AnswersAndDoesWhatThePlainSpellingDoes) {
  const DotCase& c = GetParam();
  (void)archive_bytes();  // made before either run, in a storage of its own
  struct Outcome {
    std::string answer;
    std::string did;
  };
  auto run = [&](bool dotted) {
    BoundaryStorage s;
    if (c.prepare) c.prepare(s);
    const std::string path = dotted ? s.root.native() + "/../" + c.place : (s.home() / c.place).native();
    CommandReply reply = s.call(c.command, c.args(path));
    Outcome out{without_paths(comparable_answer(reply).dump(), s, c.place, Spellings::Both),
                c.did ? without_paths(c.did(s).dump(), s, c.place, Spellings::PlainOnly) : ""};
    return out;
  };
  const Outcome plain = run(false);
  const Outcome dotted = run(true);
  EXPECT_EQ(dotted.answer, plain.answer) << "the answer to <storage>/../" << c.place;
  EXPECT_EQ(dotted.did, plain.did) << "what " << c.command << " did with <storage>/../" << c.place;
}

INSTANTIATE_TEST_SUITE_P(PathsSpelledThroughTheStorage, DottedSpelling, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace vellox
