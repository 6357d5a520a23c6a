// A FIFO, a socket or a device under the name of a memo, of the storage
// marker, of a record or of a temporary file never blocks a command: the
// command answers, and what it had to read is refused with a clear error.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.h"
#include "platform/fs.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;
using testing::memo_bytes;
using testing::StorageFixture;

// How long a command may take before it counts as stuck. Only a command
// that is found waiting on the special file at that point fails; the limit
// is no measure of speed.
constexpr auto kStuckAfter = std::chrono::seconds(20);

// Every FIFO below the folders, wherever a command may have moved it.
std::vector<fs::path> fifos_below(const std::vector<fs::path>& folders) {
  std::vector<fs::path> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_fifo(ec)) out.push_back(it->path());
  }
  return out;
}

// Runs the command on this thread. Should it still run after kStuckAfter,
// a watchdog opens every FIFO below the folders for writing, again and
// again, which hands a reader waiting on one an end of file, so that the
// test ends either way. True when the watchdog found such a reader.
bool blocked_on(const std::vector<fs::path>& folders, const std::function<void()>& command) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool found_reader = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, kStuckAfter, [&] { return done; })) return;
    while (!done) {
      for (const auto& fifo : fifos_below(folders)) {
        // Succeeds only while some reader has the FIFO open.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          found_reader = true;
          ::close(fd);
        }
      }
      cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; });
    }
  });
  command();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return found_reader;
}

const std::string kNotRegularFifo = "일반 파일이 아닙니다 (FIFO)";

struct Case {
  std::string name;
  // The special file, relative to the storage ("~/" for the application
  // data folder).
  std::string where;
  std::string command;
  Json args;
  // The detail of the error the command must answer with; none: any
  // answer will do, as long as there is one.
  std::optional<std::string> refused_with;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kMemo = "notes/특수.md";

std::vector<Case> cases() {
  const Json lines = Json::array({"# 특수", "본문"});
  return {
      {"ReadMemoContent", kMemo, "read_memo_content", Json{{"path", kMemo}}, kNotRegularFifo},
      {"SaveMemoContent", kMemo, "save_memo_content", Json{{"path", kMemo}, {"lines", lines}}, kNotRegularFifo},
      {"SaveOverATemporaryFifo", "notes/보통.md.tmp", "save_memo_content",
       Json{{"path", "notes/보통.md"}, {"lines", lines}}, std::nullopt},
      {"RenameMemo", kMemo, "rename_memo", Json{{"path", kMemo}, {"newName", "새 이름"}}, kNotRegularFifo},
      {"RenameMemoByTitle", kMemo, "rename_memo_by_title", Json{{"path", kMemo}}, kNotRegularFifo},
      {"RenameMemoForOutsideEdit", kMemo, "rename_memo_for_outside_edit", Json{{"path", kMemo}}, kNotRegularFifo},
      {"SyncTitleToFileName", kMemo, "sync_title_to_file_name", Json{{"path", kMemo}}, kNotRegularFifo},
      {"MoveMemo", kMemo, "move_memo", Json{{"path", kMemo}, {"folder", ""}}, std::nullopt},
      {"SetMemoCreated", kMemo, "set_memo_created", Json{{"path", kMemo}, {"created", "2024-01-02 03:04"}},
       std::nullopt},
      {"ResolveInterruptedSave", "notes/보통.md.tmp", "resolve_interrupted_save",
       Json{{"path", "notes/보통.md"}, {"recover", true}}, kNotRegularFifo},
      {"FindInterruptedSavesOverAFifoMemo", kMemo, "find_interrupted_saves", Json::object(), std::nullopt},
      {"OpenStorageWithAFifoMarker", ".vellox-storage", "open_storage", Json{{"createIfEmpty", false}},
       std::nullopt},
      {"LoadAppConfig", "~/config.json", "load_app_config", Json::object(), std::nullopt},
      {"SaveAppConfig", "~/config.json", "save_sidebar_width", Json{{"width", 300}}, kNotRegularFifo},
      {"ListRecentStorages", "~/config.json", "list_recent_storages", Json::object(), std::nullopt},
      {"ReadMemoWithAFifoConfig", "~/config.json", "read_memo_content", Json{{"path", "notes/보통.md"}},
       std::nullopt},
      {"LoadTreeWithAFifoState", "~/state", "load_tree", Json::object(), std::nullopt},
      {"SaveLastMemoWithAFifoState", "~/state", "save_last_memo", Json{{"path", "notes/보통.md"}}, kNotRegularFifo},
      {"ListTrashWithAFifoRecord", ".trash/20240501-090507_a/restore.json", "list_trash", Json::object(),
       std::nullopt},
  };
}

class SpecialFiles : public ::testing::TestWithParam<Case> {};

TEST_P(SpecialFiles, AFifoNeverBlocksTheCommand) {
  const Case& c = GetParam();
  StorageFixture s;
  if (!s.has_command(c.command)) GTEST_SKIP() << c.command << " is not registered yet";
  s.put("notes/보통.md", memo_bytes({"# 보통", "평범한 메모"}));
  s.put("notes/보통.md.tmp", memo_bytes({"# 보통", "저장 중 끊긴 새 글"}));
  s.put(".trash/20240501-090507_a/a.md", memo_bytes({"# a"}));
  s.put(".trash/20240501-090507_a/restore.json", "{}");
  // A tree load writes the storage's state record: then it exists.
  ASSERT_TRUE(s.call("load_tree").ok);

  fs::path fifo;
  if (c.where == "~/state") {
    const std::string id = s.config().recent_storages.at(0).id;
    fifo = s.app_data() / "storages" / id / "state.json";
  } else if (c.where.starts_with("~/")) {
    fifo = s.app_data() / c.where.substr(2);
  } else {
    fifo = s.root / c.where;
  }
  fs::create_directories(fifo.parent_path());
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;

  Json args = c.args;
  if (c.command == "open_storage") args["path"] = s.root.native();
  CommandReply reply;
  const bool blocked = blocked_on({s.root, s.app_data()}, [&] { reply = s.call(c.command, args); });
  EXPECT_FALSE(blocked) << c.command << " waited on the FIFO " << fifo;
  if (c.refused_with) {
    EXPECT_FALSE(reply.ok) << json::dump(reply.value);
    EXPECT_EQ(reply.value.value("detail", ""), *c.refused_with) << json::dump(reply.value);
  }
  // A refusal leaves the FIFO where it is.
  if (c.refused_with) {
    struct stat st {};
    EXPECT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  }
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, SpecialFiles, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The other kinds of special files, under a memo's name.
TEST(SpecialFileKinds, ASocketOrADeviceIsRefusedAsMemo) {
  struct Kind {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
    const char* detail;
  };
  const Kind kinds[] = {
      {"socket",
       [](const fs::path& p) {
         // A socket's own path must be short: it is bound in a short
         // folder and then moved under the memo's name.
         char folder[] = "/tmp/vx-sock-XXXXXX";
         if (!::mkdtemp(folder)) return false;
         const fs::path bound_at = fs::path(folder) / "s";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::memcpy(addr.sun_path, bound_at.c_str(), bound_at.native().size() + 1);
         bool made = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
         if (fd >= 0) ::close(fd);
         made = made && ::rename(bound_at.c_str(), p.c_str()) == 0;
         ::unlink(bound_at.c_str());
         ::rmdir(folder);
         return made;
       },
       "일반 파일이 아닙니다 (소켓)"},
      // The same device as /dev/zero, which would never end.
      {"device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
       "일반 파일이 아닙니다 (장치)"},
  };
  for (const auto& kind : kinds) {
    StorageFixture s;
    const std::string memo = "m.md";
    if (!kind.make(s.root / memo)) {
      std::printf("[ skipped  ] a %s cannot be made here\n", kind.name);
      continue;
    }
    for (const char* command : {"read_memo_content", "save_memo_content"}) {
      Json args{{"path", memo}};
      if (std::string_view(command) == "save_memo_content") args["lines"] = Json::array({"# m"});
      CommandReply reply = s.call(command, args);
      EXPECT_FALSE(reply.ok) << kind.name << " " << command;
      EXPECT_EQ(reply.value.value("detail", ""), kind.detail) << kind.name << " " << command << ": "
                                                              << json::dump(reply.value);
    }
  }
}

}  // namespace
}  // namespace vellox
