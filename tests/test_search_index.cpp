// The search index: its shared state, the cache file, the load and the
// change batches, on real files in a temporary folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "index/cache_file.h"
#include "index/memo_index.h"
#include "index/search_index.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "support/privileges.h"
#include "support/scoped_env.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

namespace vellox::index {
namespace {

namespace fs = std::filesystem;
using testing::memo_bytes;
using testing::read_bytes;
using testing::write_bytes;
using namespace std::chrono_literals;

using Stamps = std::map<std::string, std::optional<std::string>>;

// ---------------------------------------------------------------------------
// Paths and places

TEST(IgnoredPaths, HiddenSegmentsLeftoversAndDesktopFiles) {
  const std::pair<const char*, bool> cases[] = {
      {".trash/x.md", true},  {"notes/.hidden/x.md", true}, {"a/b.MD.TMP", true},  {"Thumbs.db", true},
      {"a/desktop.INI", true}, {"x.md.bak", true},           {".vellox-storage", true},
      {"a.md", false},         {"x.md.bak2", false},         {"my.folder/a.md", false}, {"", false},
      {"a//b.md", false},      {"thumbs.db.md", false},
  };
  for (const auto& [path, ignored] : cases) EXPECT_EQ(is_ignored_path(path), ignored) << path;
}

TEST(CachePath, FollowsTheCacheFolderAndRefusesBadIds) {
  testing::TempDir dir;
  {
    testing::ScopedEnv cache("XDG_CACHE_HOME", dir.path().string());
    EXPECT_EQ(index_cache_path("abc-DEF-123"), dir.path() / "Vellox" / "cache" / "abc-DEF-123" / "index.json");
    EXPECT_EQ(index_cache_path(std::string(64, 'a')).has_value(), true);
    for (const std::string& bad : std::vector<std::string>{"a_b", std::string(65, 'a'), "", "../x", "a b"})
      EXPECT_EQ(index_cache_path(bad), std::nullopt) << bad;
  }
  testing::ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(index_cache_path("abc"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Records

TEST(IndexRecords, KeepLinesInOneBufferAndFindTheTitle) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"", ""}, {"![x](a.png)", "  ## Title  ", "body"}, {"plain", "# later"}, {"line\r"}};
  for (const auto& lines : cases) {
    IndexRecord record(lines, std::nullopt, 7);
    EXPECT_EQ(record.lines(), lines);
    EXPECT_EQ(record.line_count(), lines.size());
    EXPECT_EQ(record.title(), memo::find_memo_title(lines)) << ::testing::PrintToString(lines);
    EXPECT_EQ(record.modified_ms(), 7u);
  }
  IndexRecord stamped({"x"}, memo::parse_created_stamp("2024-03-05 09:41"), std::nullopt);
  EXPECT_EQ(stamped.created_text(), "2024-03-05 09:41");
  EXPECT_EQ(stamped.modified_ms(), std::nullopt);
  IndexRecord dated({"x"}, memo::parse_created_stamp("2024-03-05"), std::nullopt);
  EXPECT_EQ(dated.created_text(), "2024-03-05");
}

// ---------------------------------------------------------------------------
// The cache file

IndexMap map_of(std::initializer_list<std::pair<std::string, IndexRecord>> records) {
  IndexMap map;
  for (const auto& [path, record] : records) map.emplace(path, record);
  return map;
}

TEST(CacheFile, IsCompactSortedByPathBytesEscapingOnlyQuotesBackslashesAndControls) {
  EXPECT_EQ(serialize_cache({}), R"({"version":1,"entries":[]})");

  const IndexMap map = map_of({
      {"a/b.md", IndexRecord({}, std::nullopt, std::nullopt)},
      {"a.md", IndexRecord({"# 제목"}, memo::parse_created_stamp("2001-01-01 01:01"), 5)},
      {"B\n.md", IndexRecord({"q\" b\\ /", std::string("\b\t\f\r\x01\x1f\x7f", 7), "é"}, std::nullopt, 0)},
      {"b.md", IndexRecord({"b"}, std::nullopt, 9, 17)},
  });
  EXPECT_EQ(serialize_cache(map),
            R"({"version":1,"entries":[)"
            R"({"path":"B\n.md","title":"q\" b\\ /","created":null,"modifiedMs":0,)"
            R"("lines":["q\" b\\ /","\b\t\f\r\u0001\u001f)"
            "\x7f"
            R"(","é"]},)"
            R"({"path":"a.md","title":"# 제목","created":"2001-01-01 01:01","modifiedMs":5,"lines":["# 제목"]},)"
            R"({"path":"a/b.md","title":"제목 없음","created":null,"modifiedMs":null,"lines":[]},)"
            R"({"path":"b.md","title":"b","created":null,"modifiedMs":9,"size":17,"lines":["b"]}]})");
}

TEST(CacheFile, ReadsBackWhatWasWritten) {
  const IndexMap map = map_of({
      {"x/y.md", IndexRecord({"# t", "", "![i](../.assets/a.png)", "tab\there"}, memo::parse_created_stamp("2020-02-29"), 42)},
      {"z.md", IndexRecord({"\"quoted\" \\ 😀"}, std::nullopt, std::nullopt)},
      {"sized.md", IndexRecord({"s"}, std::nullopt, 42, 0)},
      {"big.md", IndexRecord({"b"}, std::nullopt, 42, 18446744073709551615u)},
  });
  auto parsed = parse_cache(serialize_cache(map));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries, map);
  EXPECT_EQ(parsed->dropped, 0u);
  EXPECT_EQ(parsed->entries.at("sized.md").file_size(), 0u);
  EXPECT_EQ(parsed->entries.at("z.md").file_size(), std::nullopt);
}

TEST(CacheFile, StrictReading) {
  const std::string entry = R"({"path":"a.md","title":"t","created":null,"modifiedMs":1,"lines":["x"]})";
  auto doc = [](const std::string& entries, const std::string& extra = "") {
    return R"({"version":1)" + extra + R"(,"entries":[)" + entries + "]}";
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool usable;
  };
  const Case cases[] = {
      {"as written", doc(entry), true},
      {"a byte-order mark first", "\xEF\xBB\xBF" + doc(entry), true},
      {"white space around and inside", " \r\n\t" + doc(entry) + " \n", true},
      {"unknown members anywhere", doc(R"({"path":"a.md","x":[{"y":null}],"title":"t","lines":["x"]})", R"(,"z":{"a":1})"), true},
      {"created and time missing", doc(R"({"path":"a.md","title":"t","lines":["x"]})"), true},
      {"escapes and a surrogate pair", doc(R"({"path":"a.md","title":"\u0041\/","lines":["\ud83d\ude00"]})"), true},
      {"version 2", R"({"version":2,"entries":[]})", false},
      {"version 1.0", R"({"version":1.0,"entries":[]})", false},
      {"version missing", R"({"entries":[]})", false},
      {"entries missing", R"({"version":1})", false},
      {"version twice", R"({"version":1,"version":1,"entries":[]})", false},
      {"entries twice", R"({"version":1,"entries":[],"entries":[]})", false},
      {"an entry without lines", doc(R"({"path":"a.md","title":"t"})"), false},
      {"an entry without a path", doc(R"({"title":"t","lines":[]})"), false},
      {"a member twice in an entry", doc(R"({"path":"a.md","path":"b.md","title":"t","lines":[]})"), false},
      {"a repeated key inside an unknown member", doc(entry, R"(,"z":{"a":1,"a":2})"), false},
      {"a negative time", doc(R"({"path":"a.md","title":"t","modifiedMs":-1,"lines":[]})"), false},
      {"a fractional time", doc(R"({"path":"a.md","title":"t","modifiedMs":1.5,"lines":[]})"), false},
      {"a time past 64 bits", doc(R"({"path":"a.md","title":"t","modifiedMs":18446744073709551616,"lines":[]})"), false},
      {"a size", doc(R"({"path":"a.md","title":"t","modifiedMs":1,"size":12,"lines":[]})"), true},
      {"a null size", doc(R"({"path":"a.md","title":"t","size":null,"lines":[]})"), true},
      {"a negative size", doc(R"({"path":"a.md","title":"t","size":-1,"lines":[]})"), false},
      {"a size that is text", doc(R"({"path":"a.md","title":"t","size":"12","lines":[]})"), false},
      {"a size twice", doc(R"({"path":"a.md","title":"t","size":1,"size":1,"lines":[]})"), false},
      {"a line that is no string", doc(R"({"path":"a.md","title":"t","lines":[1]})"), false},
      {"created of the wrong type", doc(R"({"path":"a.md","title":"t","created":5,"lines":[]})"), false},
      {"something after the value", doc(entry) + "x", false},
      {"two values", doc(entry) + doc(entry), false},
      {"a raw control character", doc(R"({"path":"a.md","title":"t)" "\x01" R"(","lines":[]})"), false},
      {"invalid UTF-8", doc(R"({"path":"a.md","title":"t)" "\xC3\x28" R"(","lines":[]})"), false},
      {"a lone surrogate", doc(R"({"path":"a.md","title":"\udc00","lines":[]})"), false},
      {"nesting past any sane depth", doc(entry, R"(,"z":)" + std::string(200, '[') + std::string(200, ']')), false},
      {"a trailing comma", doc(entry + ","), false},
      {"not JSON at all", "garbage", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cache(c.bytes).has_value(), c.usable) << c.what;
}

TEST(CacheFile, KeepsTheLaterOfTwoEntriesAndDropsEntriesNoMemoCouldHave) {
  auto parsed = parse_cache(
      R"({"version":1,"entries":[)"
      R"({"path":"a.md","title":"t","lines":["old"]},{"path":"a.md","title":"t","lines":["new"]},)"
      R"({"path":"n.md","title":"t","modifiedMs":null,"lines":["kept, no time"]},)"
      R"({"path":"b.md","title":"t","lines":["one\ntwo"]},)"
      R"({"path":"c.md","title":"t","created":"yesterday","lines":[]},)"
      R"({"path":"d.md","title":"stale title","created":"2024-03-05","lines":["# real"]}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dropped, 2u);
  ASSERT_EQ(parsed->entries.size(), 3u);
  EXPECT_EQ(parsed->entries.at("a.md").lines(), std::vector<std::string>{"new"});
  EXPECT_EQ(parsed->entries.at("n.md").modified_ms(), std::nullopt);
  EXPECT_EQ(parsed->entries.at("d.md").title(), "# real");
  EXPECT_EQ(parsed->entries.at("d.md").created_text(), "2024-03-05");
}

TEST(CacheFile, ALargeIndexIsWrittenInPartsThatMakeTheWholeText) {
  testing::TempDir dir;
  const fs::path cache = dir.path() / "index.json";
  IndexMap map;
  for (int i = 0; i < 700; ++i)
    map.emplace("m" + std::to_string(i) + ".md",
                IndexRecord({"# \"제목\" " + std::to_string(i), std::string(4000, 'x')}, std::nullopt, i));
  ServedIndex served;
  served.root = dir.path();
  served.cache_path = cache;
  served.dirty = true;
  served.state = Loaded{map};
  save_cache(served);
  const std::string written = read_bytes(cache);
  ASSERT_GT(written.size(), 2u << 20) << "more than one part";
  EXPECT_EQ(written, serialize_cache(map));
  auto parsed = parse_cache(written);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries.size(), 700u);
}

TEST(CacheFile, ASaveNeedsALoadedChangedIndexWithACachePath) {
  testing::TempDir dir;
  const fs::path cache = dir.path() / "cache" / "id" / "index.json";
  ServedIndex served;
  served.root = dir.path();
  served.cache_path = cache;
  served.dirty = true;
  served.state = Loading{};
  save_cache(served);  // still loading: nothing to write
  EXPECT_FALSE(fs::exists(cache));

  served.state = Loaded{map_of({{"a.md", IndexRecord({"# 제목", ""}, memo::parse_created_stamp("2001-01-01 01:01"), 5)}})};
  save_cache(served);
  EXPECT_EQ(read_bytes(cache),
            R"({"version":1,"entries":[{"path":"a.md","title":"# 제목","created":"2001-01-01 01:01","modifiedMs":5,"lines":["# 제목",""]}]})");
  EXPECT_FALSE(served.dirty);

  // Unchanged since: not written again.
  fs::remove(cache);
  save_cache(served);
  EXPECT_FALSE(fs::exists(cache));

  // No cache path, or a load that failed: never written.
  served.dirty = true;
  served.cache_path.reset();
  save_cache(served);
  served.cache_path = cache;
  served.load_failed = true;
  save_cache(served);
  EXPECT_FALSE(fs::exists(cache));
  served.load_failed = false;

  // A failed write keeps the changes unsaved; the next save writes them.
  write_bytes(dir.path() / "blocker", "x");
  served.cache_path = dir.path() / "blocker" / "index.json";
  ::testing::internal::CaptureStderr();
  save_cache(served);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("캐시 저장 실패"), std::string::npos);
  EXPECT_TRUE(served.dirty);
  served.cache_path = cache;
  save_cache(served);
  EXPECT_TRUE(fs::exists(cache));
  EXPECT_FALSE(served.dirty);
}

// ---------------------------------------------------------------------------
// Switching and loading

class IndexTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "store"; }
  fs::path cache() const { return dir.path() / "cache" / "index.json"; }
  void SetUp() override {
    fs::create_directories(root());
    open_root();
  }
  // The folder at root() now, opened as a connection opens a storage: the
  // index is pointed at it and reads beneath it, and so do the test's own
  // file calls on the storage.
  void open_root() { folder = opened(root()); }
  // None when no folder can be opened there.
  static std::shared_ptr<const platform::RootFolder> opened(const fs::path& path) {
    auto root = platform::RootFolder::open(path);
    return root ? *root : nullptr;
  }

  void put(const std::string& rel, const std::vector<std::string>& lines, const std::string& stamp = "2024-03-05 09:41") {
    fs::create_directories((root() / rel).parent_path());
    write_bytes(root() / rel, memo_bytes(lines, stamp));
  }
  // Rewrites a memo keeping its last-write time (to the millisecond).
  void rewrite_keeping_time(const std::string& rel, const std::vector<std::string>& lines) {
    auto st = platform::stat_path(folder, root() / rel);
    ASSERT_TRUE(st);
    write_bytes(root() / rel, memo_bytes(lines));
    ASSERT_TRUE(platform::set_modified_time(folder, root() / rel, st->modified));
  }

  // Resets the index to the folder at root and loads it on this thread.
  bool load(std::optional<fs::path> cache_path = std::nullopt) {
    open_root();
    auto generation = reset_index(index, folder, root(), cache_path);
    EXPECT_TRUE(generation);
    return generation && load_index(index, root(), cache_path, *generation);
  }
  std::map<std::string, std::vector<std::string>> contents() {
    std::lock_guard lock(index.mutex);
    std::map<std::string, std::vector<std::string>> out;
    if (!index.current || !index.current->entries()) return out;
    for (const auto& [path, record] : *index.current->entries()) out[path] = record.lines();
    return out;
  }
  Stamps stamps() {
    std::lock_guard lock(index.mutex);
    Stamps out;
    for (const auto& [path, record] : *index.current->entries()) out[path] = record.created_text();
    return out;
  }
  // What a load from nothing finds now at root.
  std::map<std::string, std::vector<std::string>> on_disk() {
    IndexMap none;
    auto built = build_index(opened(root()), root(), none);
    std::map<std::string, std::vector<std::string>> out;
    if (built)
      for (const auto& [path, record] : *built) out[path] = record.lines();
    return out;
  }
  bool dirty() {
    std::lock_guard lock(index.mutex);
    return index.current->dirty;
  }
  void update(ChangeBatch batch) { update_index_with_changes(index, folder, root(), batch); }

  testing::TempDir dir;
  std::shared_ptr<const platform::RootFolder> folder;
  SearchIndex index;
};

TEST_F(IndexTest, ResetServesOneRootAtATime) {
  auto first = reset_index(index, folder, root(), std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  // The same folder written another way is already served; another letter
  // case is another folder.
  EXPECT_FALSE(reset_index(index, folder, fs::path(root().native() + "/"), std::nullopt));
  EXPECT_FALSE(reset_index(index, folder, root() / "." / "", std::nullopt));
  auto other = reset_index(index, opened(dir.path() / "STORE"), dir.path() / "STORE", std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 2u);

  // Back to root; then another folder put at its path is another storage,
  // and a path where no folder could be opened is never served already.
  ASSERT_TRUE(reset_index(index, folder, root(), std::nullopt));
  fs::rename(root(), dir.path() / "away");
  fs::create_directories(root());
  {
    std::lock_guard lock(index.mutex);
    EXPECT_FALSE(index.serves(root(), opened(root()).get()));
  }
  auto replaced = reset_index(index, opened(root()), root(), std::nullopt);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, 4u);
  EXPECT_TRUE(reset_index(index, nullptr, root(), std::nullopt));
  EXPECT_TRUE(reset_index(index, nullptr, root(), std::nullopt));
}

// Where the identity is weak (device and inode made up at each mount), the
// folder's marker decides whether it is the storage's folder, and the index
// asks the same of the folder it is handed: another drive in the same slot
// at the same path, holding another storage, is not the one it serves.
TEST_F(IndexTest, AWeakFolderIsServedOnlyWhenItsPlaceHoldsIt) {
  // /proc keeps neither a birth time nor a generation: a weak identity.
  bool marker_names_the_storage = true;
  auto a = platform::RootFolder::open("/proc/1", [&](const platform::RootFolder&) { return marker_names_the_storage; });
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE((*a)->identity().weak());
  ASSERT_TRUE(reset_index(index, *a, "/media/u/STICK", std::nullopt));
  {
    std::lock_guard lock(index.mutex);
    EXPECT_TRUE(index.serves("/media/u/STICK", a->get()));
  }
  marker_names_the_storage = false;
  auto b = platform::RootFolder::open("/proc/1");
  ASSERT_TRUE(b);
  ASSERT_FALSE((*a)->place().holds(**b));
  {
    std::lock_guard lock(index.mutex);
    EXPECT_FALSE(index.serves("/media/u/STICK", b->get()));
  }
  EXPECT_TRUE(reset_index(index, *b, "/media/u/STICK", std::nullopt)) << "the other drive's storage loads anew";
}

TEST_F(IndexTest, SwitchingSavesTheCacheOfTheStorageServedSoFar) {
  put("a.md", {"# a"});
  ASSERT_TRUE(load(cache()));
  fs::remove(cache());
  update({{StorageChange::modified("a.md")}, false});
  ASSERT_TRUE(dirty());
  auto next = reset_index(index, opened(dir.path() / "other"), dir.path() / "other", std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_NE(read_bytes(cache()).find("\"a.md\""), std::string::npos);
}

// Another program (or a mistake) leaves a FIFO where the cache file goes.
// Opening it for reading would wait for a writer that never comes, and with
// it every search of every start; it is no cache, and a new one is written.
TEST_F(IndexTest, ACacheThatIsAFifoIsPassedOverAndWrittenAnew) {
  put("a.md", {"# a"});
  fs::create_directories(cache().parent_path());
  ASSERT_EQ(::mkfifo(cache().c_str(), 0600), 0) << std::strerror(errno);
  auto generation = reset_index(index, folder, root(), cache());
  ASSERT_TRUE(generation);
  auto loading = std::async(std::launch::async, [&] { return load_index(index, root(), cache(), *generation); });
  if (loading.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the load still waits on the FIFO";
    // A writer that comes and goes lets the waiting open return.
    if (const int fd = ::open(cache().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(loading.get());
  EXPECT_EQ(contents().count("a.md"), 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache())));
  EXPECT_NE(read_bytes(cache()).find("\"a.md\""), std::string::npos);
}

TEST_F(IndexTest, ALoadReadsEveryMemoAndWritesTheCache) {
  put("a.md", {"# a", "text"}, "2001-01-01 01:01");
  put("dir/b.md", {"# b"});
  put(".trash/x.md", {"hidden"});
  write_bytes(root() / "note.txt", "not a memo");
  ASSERT_TRUE(load(cache()));
  EXPECT_EQ(contents(), (std::map<std::string, std::vector<std::string>>{{"a.md", {"# a", "text"}}, {"dir/b.md", {"# b"}}}));
  EXPECT_EQ(stamps()["a.md"], "2001-01-01 01:01");
  EXPECT_FALSE(dirty());
  auto parsed = parse_cache(read_bytes(cache()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries.size(), 2u);

  // Without a cache path nothing is written.
  fs::remove(cache());
  SearchIndex other;
  auto generation = reset_index(other, folder, root(), std::nullopt);
  ASSERT_TRUE(load_index(other, root(), std::nullopt, *generation));
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(IndexTest, ALoadTakesUnchangedMemosFromTheCache) {
  put("same.md", {"old"});
  put("changed.md", {"old"});
  put("untimed.md", {"old"});
  ASSERT_TRUE(load(cache()));
  // Rewritten within the same millisecond as the cached time: not read.
  rewrite_keeping_time("same.md", {"new"});
  put("changed.md", {"new"});
  ASSERT_TRUE(platform::set_modified_time(folder, root() / "changed.md", 1000));
  // A record without a time is always read again.
  std::string bytes = read_bytes(cache());
  const auto at = bytes.find("\"path\":\"untimed.md\"");
  const auto time = bytes.find("\"modifiedMs\":", at);
  bytes.replace(time, bytes.find(',', time) - time, "\"modifiedMs\":null");
  write_bytes(cache(), bytes);
  rewrite_keeping_time("untimed.md", {"new"});

  SearchIndex fresh;
  auto generation = reset_index(fresh, folder, root(), cache());
  ASSERT_TRUE(load_index(fresh, root(), cache(), *generation));
  std::lock_guard lock(fresh.mutex);
  const IndexMap& entries = *fresh.current->entries();
  EXPECT_EQ(entries.at("same.md").lines(), std::vector<std::string>{"old"});
  EXPECT_EQ(entries.at("changed.md").lines(), std::vector<std::string>{"new"});
  EXPECT_EQ(entries.at("untimed.md").lines(), std::vector<std::string>{"new"});
}

// A record stands for its file without a read only when the file's time and
// size are both what the record knows: one millisecond holds many writes, and
// tools put old times back (touch -r, cp -p, rsync).
TEST_F(IndexTest, ATimeKeptOverNewTextStillMakesTheMemoReadAgain) {
  struct Case {
    const char* what;
    std::vector<std::string> rewritten;  // the text, written back with the old time
    bool cache_without_size;             // the record came from an older cache
    bool read_again;
  };
  const Case cases[] = {
      {"same time, other size", {"newer"}, false, true},
      {"same time and size, no size in the cache", {"new"}, true, true},
      {"same time and size", {"new"}, false, false},
  };
  auto name = [](std::size_t i) { return "m" + std::to_string(i) + ".md"; };
  for (std::size_t i = 0; i < std::size(cases); ++i) put(name(i), {"old"});
  ASSERT_TRUE(load(cache()));
  std::string bytes = read_bytes(cache());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    rewrite_keeping_time(name(i), cases[i].rewritten);
    if (!cases[i].cache_without_size) continue;
    const auto at = bytes.find(R"("size":)", bytes.find(R"("path":")" + name(i) + "\""));
    ASSERT_NE(at, std::string::npos);
    bytes.erase(at - 1, bytes.find(',', at) - at + 1);  // with the comma before it
  }
  write_bytes(cache(), bytes);

  SearchIndex fresh;
  auto generation = reset_index(fresh, folder, root(), cache());
  ASSERT_TRUE(load_index(fresh, root(), cache(), *generation));
  {
    std::lock_guard lock(fresh.mutex);
    for (std::size_t i = 0; i < std::size(cases); ++i)
      EXPECT_EQ(fresh.current->entries()->at(name(i)).lines(),
                cases[i].read_again ? cases[i].rewritten : std::vector<std::string>{"old"})
          << cases[i].what;
  }
  // The cache written after the load knows every size again.
  auto parsed = parse_cache(read_bytes(cache()));
  ASSERT_TRUE(parsed);
  for (const auto& [path, record] : parsed->entries) EXPECT_TRUE(record.file_size()) << path;

  // Live changes: a modification is read whatever the file's time and size
  // say (the watcher saw the write); a rename reads the memo at its new name
  // when either differs from the moved record.
  rewrite_keeping_time(name(2), {"NEW"});
  fs::rename(root() / name(0), root() / "renamed.md");
  rewrite_keeping_time("renamed.md", {"renamed"});
  update_index_with_changes(fresh, folder, root(),
                            {{StorageChange::modified(name(2)), StorageChange::renamed(name(0), "renamed.md")}, false});
  std::lock_guard lock(fresh.mutex);
  EXPECT_EQ(fresh.current->entries()->at(name(2)).lines(), std::vector<std::string>{"NEW"});
  EXPECT_EQ(fresh.current->entries()->at("renamed.md").lines(), std::vector<std::string>{"renamed"});
  EXPECT_FALSE(fresh.current->entries()->contains(name(0)));
}

TEST_F(IndexTest, AnUnchangedStorageDoesNotRewriteItsCache) {
  put("a.md", {"a"});
  ASSERT_TRUE(load(cache()));
  write_bytes(cache(), " " + read_bytes(cache()));  // still the same cache, told apart by the space
  SearchIndex again;
  auto generation = reset_index(again, folder, root(), cache());
  ASSERT_TRUE(load_index(again, root(), cache(), *generation));
  EXPECT_EQ(read_bytes(cache()).front(), ' ');
  // A memo gone since: written.
  put("b.md", {"b"});
  SearchIndex third;
  generation = reset_index(third, folder, root(), cache());
  ASSERT_TRUE(load_index(third, root(), cache(), *generation));
  EXPECT_EQ(read_bytes(cache()).front(), '{');
}

// An empty cache would spare the next load nothing: a storage that has never
// held a memo gets no cache file until its first memo arrives.
TEST_F(IndexTest, AStorageThatNeverHeldAMemoGetsNoCacheUntilItsFirstMemo) {
  write_bytes(root() / "note.txt", "not a memo");
  ASSERT_TRUE(load(cache()));
  EXPECT_TRUE(contents().empty());
  EXPECT_FALSE(dirty());
  EXPECT_FALSE(fs::exists(cache()));

  put("a.md", {"# a"});
  update({{StorageChange::created("a.md")}, false});
  save_search_index_cache(index);
  EXPECT_NE(read_bytes(cache()).find("\"a.md\""), std::string::npos);
}

TEST_F(IndexTest, ALoadThatCannotScanFailsVisiblyAndIsTriedAgain) {
  put("a.md", {"a"});
  ASSERT_TRUE(load(cache()));
  const std::string good_cache = read_bytes(cache());
  fs::rename(root(), dir.path() / "away");

  // No folder could be opened at the storage's path: there is nothing to
  // read beneath.
  SearchIndex failing;
  const auto missing = opened(root());
  ASSERT_FALSE(missing);
  auto generation = reset_index(failing, missing, root(), cache());
  bool woke = false;
  std::thread waiter([&] {
    std::unique_lock lock(failing.mutex);
    woke = failing.ready.wait_for(lock, 10s, [&] { return !failing.current->loading(); });
  });
  EXPECT_FALSE(load_index(failing, root(), cache(), *generation));
  waiter.join();
  EXPECT_TRUE(woke);
  {
    std::lock_guard lock(failing.mutex);
    EXPECT_TRUE(failing.current->load_failed);
    EXPECT_TRUE(failing.current->entries()->empty());
  }
  EXPECT_EQ(read_bytes(cache()), good_cache) << "a failed load never writes the cache";
  // Changes are not applied to it (they would make a partial index).
  update_index_with_changes(failing, missing, root(), {{StorageChange::created("a.md")}, false});
  // It counts as not served: the next reset loads it again.
  fs::rename(dir.path() / "away", root());
  auto retry = reset_index(failing, opened(root()), root(), cache());
  ASSERT_TRUE(retry);
  EXPECT_TRUE(load_index(failing, root(), cache(), *retry));
  std::lock_guard lock(failing.mutex);
  EXPECT_EQ(failing.current->entries()->size(), 1u);
}

TEST_F(IndexTest, BatchesDuringALoadAreReplayedAndAStaleLoadIsDropped) {
  put("a.md", {"a"});
  auto generation = reset_index(index, folder, root(), std::nullopt);
  put("b.md", {"b"});
  update({{StorageChange::created("b.md")}, false});
  update({{}, true});
  fs::remove(root() / "a.md");
  update({{StorageChange::removed("a.md")}, false});
  {
    std::lock_guard lock(index.mutex);
    EXPECT_EQ(std::get<Loading>(index.current->state).pending.size(), 3u);
  }
  // A load of an older generation installs nothing.
  EXPECT_FALSE(load_index(index, root(), std::nullopt, *generation - 1));
  EXPECT_TRUE(load_index(index, root(), std::nullopt, *generation));
  EXPECT_EQ(contents(), (std::map<std::string, std::vector<std::string>>{{"b.md", {"b"}}}));
  EXPECT_FALSE(load_index(index, root(), std::nullopt, *generation)) << "loaded already";
}

TEST_F(IndexTest, DetachingWakesWaitersWhoFindNothingServed) {
  reset_index(index, folder, root(), std::nullopt);
  bool served_after = true;
  std::thread waiter([&] {
    std::unique_lock lock(index.mutex);
    index.ready.wait_for(lock, 10s, [&] { return !index.serves(root()); });
    served_after = index.serves(root());
  });
  std::this_thread::sleep_for(20ms);
  flush_index_before_swap(index);
  waiter.join();
  EXPECT_FALSE(served_after);
  EXPECT_EQ(index.generation, 2u);
}

// ---------------------------------------------------------------------------
// Change batches

TEST_F(IndexTest, ChangesReReadWhatTheyName) {
  put("a.md", {"# a"}, "2001-01-01 01:01");
  put("dir/b.md", {"# b"}, "2002-02-02 02:02");
  put("dir b.md", {"# dir b"}, "2003-03-03 03:03");
  auto generation = reset_index(index, folder, root(), std::nullopt);
  {
    std::lock_guard lock(index.mutex);
    index.current->state = Loaded{};
  }
  (void)generation;

  // A created memo, a created folder (all memos below it), a hidden place,
  // a file that is no memo.
  write_bytes(root() / "x.txt", "x");
  update({{StorageChange::created("a.md"), StorageChange::created("dir"), StorageChange::created("dir b.md"),
           StorageChange::created(".trash/x.md"), StorageChange::created("x.txt")},
          false});
  EXPECT_EQ(stamps(), (Stamps{{"a.md", "2001-01-01 01:01"}, {"dir b.md", "2003-03-03 03:03"}, {"dir/b.md", "2002-02-02 02:02"}}));
  EXPECT_TRUE(dirty());

  // A modified memo is read again; a removed folder takes its memos only.
  put("a.md", {"# a"}, "2011-11-11 11:11");
  fs::remove_all(root() / "dir");
  update({{StorageChange::modified("a.md"), StorageChange::removed("dir")}, false});
  EXPECT_EQ(stamps(), (Stamps{{"a.md", "2011-11-11 11:11"}, {"dir b.md", "2003-03-03 03:03"}}));

  // A rename moves the entry; a batch for another root changes nothing, nor
  // does one from another folder that was at root's path.
  fs::rename(root() / "a.md", root() / "c.md");
  update({{StorageChange::renamed("a.md", "c.md")}, false});
  fs::create_directories(dir.path() / "Other");
  update_index_with_changes(index, opened(dir.path() / "Other"), dir.path() / "Other",
                            {{StorageChange::removed("c.md")}, false});
  update_index_with_changes(index, opened(dir.path() / "Other"), root(), {{StorageChange::removed("c.md")}, false});
  EXPECT_EQ(stamps(), (Stamps{{"c.md", "2011-11-11 11:11"}, {"dir b.md", "2003-03-03 03:03"}}));

  // A memo that can no longer be decoded leaves the index.
  write_bytes(root() / "c.md", std::string("\x80\x00" "abc", 5));
  update({{StorageChange::modified("c.md")}, false});
  EXPECT_EQ(stamps(), (Stamps{{"dir b.md", "2003-03-03 03:03"}}));
}

TEST_F(IndexTest, RemovalsTakeTheFolderAndEverythingBelowItExactly) {
  for (const char* rel : {"notes/a.md", "notes/sub/b.md", "NOTES/c.md", "notes.md", "notes2/d.md", "notes b.md"})
    put(rel, {rel});
  ASSERT_TRUE(load());
  fs::remove_all(root() / "notes");
  update({{StorageChange::removed("notes")}, false});
  std::vector<std::string> left;
  for (const auto& [path, lines] : contents()) left.push_back(path);
  // Linux tells "NOTES" from "notes": that folder is another one.
  EXPECT_EQ(left, (std::vector<std::string>{"NOTES/c.md", "notes b.md", "notes.md", "notes2/d.md"}));
}

// A folder's memos are one run of paths in byte order; names that begin
// like the folder's but go on with a byte below or above '/' sort right
// beside that run. A removal or a move takes the run and nothing beside it.
TEST_F(IndexTest, RemovalsAndMovesTakeExactlyTheFolderAmongNamesThatSortBesideIt) {
  struct Case {
    const char* what;
    std::function<void()> on_disk_change;
    StorageChange change;
  };
  auto remove = [&](const char* rel) { return [this, rel] { fs::remove_all(root() / rel); }; };
  auto rename = [&](const char* from, const char* to) {
    return [this, from, to] {
      fs::create_directories((root() / to).parent_path());
      fs::rename(root() / from, root() / to);
    };
  };
  const Case cases[] = {
      {"a folder", remove("a/b"), StorageChange::removed("a/b")},
      {"a folder whose name goes on with a space", remove("a/b c"), StorageChange::removed("a/b c")},
      {"a folder whose name goes on with '-'", remove("a/b-"), StorageChange::removed("a/b-")},
      {"a memo beside such folders", remove("a/b-.md"), StorageChange::removed("a/b-.md")},
      {"a folder whose name goes on with '0'", remove("a/b0"), StorageChange::removed("a/b0")},
      {"a folder named as a memo", remove("a/bc.md"), StorageChange::removed("a/bc.md")},
      {"the folder above them all", remove("a"), StorageChange::removed("a")},
      {"a name that is not there", [] {}, StorageChange::removed("a/b/")},
      {"a folder moved", rename("a/b", "q/b"), StorageChange::renamed("a/b", "q/b")},
      {"a folder moved onto a longer name", rename("a/b", "a/b c d"), StorageChange::renamed("a/b", "a/b c d")},
      {"a sibling moved", rename("a/b c", "a/bb"), StorageChange::renamed("a/b c", "a/bb")},
  };
  for (const auto& c : cases) {
    flush_index_before_swap(index);
    fs::remove_all(root());
    for (const char* rel : {"a/b/x.md", "a/b/y/z.md", "a/b c/x.md", "a/b c.md", "a/b-/x.md", "a/b-.md", "a/b.md",
                            "a/b0/x.md", "a/bc.md/x.md", "a/B/x.md", "a/b\xEC\x95\x84/x.md", "a.md", "b/x.md"})
      put(rel, {rel});
    ASSERT_TRUE(load()) << c.what;
    ASSERT_EQ(contents().size(), 13u);
    c.on_disk_change();
    update({{c.change}, false});
    EXPECT_EQ(contents(), on_disk()) << c.what;
  }
}

TEST_F(IndexTest, ARenamedFolderMovesItsRecordsAndReadsOnlyWhatChanged) {
  put("A/x.md", {"x"});
  put("A/sub/y.md", {"y"});
  put("A2/z.md", {"z"});
  ASSERT_TRUE(load());
  fs::rename(root() / "A", root() / "B");
  // Rewritten keeping its time and size: the moved record is kept as it was.
  rewrite_keeping_time("B/x.md", {"X"});
  put("B/sub/y.md", {"y changed"});
  ASSERT_TRUE(platform::set_modified_time(folder, root() / "B/sub/y.md", 1234));
  update({{StorageChange::renamed("A", "B")}, false});
  EXPECT_EQ(contents(), (std::map<std::string, std::vector<std::string>>{
                            {"A2/z.md", {"z"}}, {"B/sub/y.md", {"y changed"}}, {"B/x.md", {"x"}}}));
}

TEST_F(IndexTest, ARenamePairedByNameIsReadFromTheDisk) {
  // Two files of one name: one deleted in a/, another created in b/ with the
  // same last-write time. Nothing of the first may stand for the second.
  put("a/x.md", {"the deleted one"});
  ASSERT_TRUE(load());
  auto st = platform::stat_path(folder, root() / "a/x.md");
  fs::remove(root() / "a/x.md");
  put("b/x.md", {"another file"});
  ASSERT_TRUE(platform::set_modified_time(folder, root() / "b/x.md", st->modified));
  StorageChange paired = StorageChange::renamed("a/x.md", "b/x.md");
  paired.paired_by_name = true;
  update({{paired}, false});
  EXPECT_EQ(contents(), (std::map<std::string, std::vector<std::string>>{{"b/x.md", {"another file"}}}));
}

// Another program swaps two names in one step (renameat2 with
// RENAME_EXCHANGE), but the two halves of the swap reach the index in two
// batches, each as a plain rename. After each batch the index must hold what
// the disk holds: the source name still holds an entry, and the target's
// records were of another file. The twins share name, size and time, so
// nothing but a read tells them apart.
TEST_F(IndexTest, AnExchangeSplitOverTwoBatchesLeavesTheIndexAsTheDisk) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::string>>> memos;
    std::string a, b;
  };
  const Case cases[] = {
      {"two memos", {{"x.md", {"# x", "xray"}}, {"y.md", {"# y", "yank"}}}, "x.md", "y.md"},
      {"two folders",
       {{"A/same.md", {"# same", "from A"}}, {"A/sub/deep.md", {"# deep"}}, {"B/same.md", {"# same", "from B"}}},
       "A",
       "B"},
  };
  for (const auto& c : cases) {
    flush_index_before_swap(index);
    fs::remove_all(root());
    fs::create_directories(root());
    open_root();
    for (const auto& [rel, lines] : c.memos) {
      put(rel, lines);
      ASSERT_TRUE(platform::set_modified_time(folder, root() / rel, 1'700'000'000'000));
    }
    ASSERT_TRUE(load()) << c.what;
    ASSERT_EQ(::renameat2(AT_FDCWD, (root() / c.a).c_str(), AT_FDCWD, (root() / c.b).c_str(), RENAME_EXCHANGE), 0)
        << std::strerror(errno);
    update({{StorageChange::renamed(c.a, c.b)}, false});
    EXPECT_EQ(contents(), on_disk()) << c.what << ", after the first half";
    update({{StorageChange::renamed(c.b, c.a)}, false});
    EXPECT_EQ(contents(), on_disk()) << c.what << ", after the second half";
  }
}

TEST_F(IndexTest, AFailedRescanKeepsTheIndexItHad) {
  put("a.md", {"a"});
  ASSERT_TRUE(load(cache()));
  const std::string good_cache = read_bytes(cache());
  // The folder the index reads beneath can no longer be listed (wherever
  // its path leads, the index keeps to that folder): as a user the
  // permissions stop.
  fs::permissions(root(), fs::perms::none);
  const std::string after = testing::run_as_nobody([&] {
    update({{}, true});
    save_search_index_cache(index);
    return std::to_string(contents().size()) + (dirty() ? " dirty" : " clean");
  });
  fs::permissions(root(), fs::perms::owner_all);
  EXPECT_EQ(after, "1 clean") << "nothing changed, nothing to save over the good cache";
  EXPECT_EQ(read_bytes(cache()), good_cache);

  // Once the storage can be listed again, a rescan follows it.
  put("b.md", {"b"});
  update({{}, true});
  EXPECT_EQ(contents().size(), 2u);
  EXPECT_TRUE(dirty());
}

TEST_F(IndexTest, AQueuedRescanThatFailsKeepsWhatTheLoadFound) {
  put("a.md", {"a"});
  auto generation = reset_index(index, folder, root(), std::nullopt);
  update({{}, true});
  // The scan of the load itself succeeds; the folder is gone when the queued
  // rescan is replayed. Simulated by replaying beneath a folder that reaches
  // nothing.
  IndexMap cache;
  auto built = build_index(folder, root(), cache);
  ASSERT_TRUE(built);
  IndexMap map = std::move(built).value();
  const std::shared_ptr<const platform::RootFolder> gone;
  EXPECT_FALSE(apply_changes(gone, map, root(), {{}, true}));
  EXPECT_EQ(map.size(), 1u);
  (void)generation;
}

}  // namespace
}  // namespace vellox::index
