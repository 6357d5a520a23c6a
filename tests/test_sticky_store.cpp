// The sticky list: its file's exact form, reading and cleaning, the limit of
// ten, the minimum size, the kept copy of a spoilt file, the store's loading,
// adding and finding, and the deferred save of window moves.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "app/window_events.h"
#include "host/headless_host.h"
#include "platform/root_folder.h"
#include "sticky/store.h"
#include "storage/connected.h"
#include "support/manual_save_timer.h"
#include "support/privileges.h"
#include "support/temp_dir.h"

namespace vellox::sticky {

// GoogleTest finds this function by argument-dependent lookup, so it must stand in the namespace
// of Sticky itself. Inside the unnamed namespace below it would not be found, and a failed
// comparison would not print notes in this form.
void PrintTo(const Sticky& s, std::ostream* os) {
  *os << "{" << s.id << " " << s.memo << " " << s.x << "," << s.y << " " << s.width << "x" << s.height << " "
      << sticky_color_text(s.color) << (s.always_on_top ? " top" : "") << "}";
}

namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;
using namespace std::chrono_literals;

// The other fields keep their defaults: position 0, 0, size 280 x 280, yellow, not on top. Tests
// compare whole notes, so a changed default shows up in many of them.
Sticky note(std::string id, std::string memo) {
  Sticky s;
  s.id = std::move(id);
  s.memo = std::move(memo);
  return s;
}

// One entry of a list file with the given members in place of the usual ones.
std::string entry(const std::string& id, const std::string& memo, const std::string& extra = "") {
  // The texts are pasted in without escaping, so callers write JSON escapes themselves, and extra
  // must begin with its own comma, as in ,"color":5. The position and size differ from a note's
  // defaults, which lets a test see that they were really read.
  return R"({"id":")" + id + R"(","memo":")" + memo + R"(","x":1,"y":2,"width":300,"height":200)" + extra + "}";
}

// Entries are joined as raw text, so a test can place a malformed entry, or one that is no object,
// between good ones.
std::string file_of(const std::vector<std::string>& entries) {
  std::string out = R"({"stickies":[)";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// Answers 0 when the file cannot be examined. Two equal answers other than 0 mean that the path
// still names the same file and not a replacement.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(StickyFileTest, IsWrittenInItsExactForm) {
  // The memo holds quotes, a backslash and Korean letters: the first two must come out escaped,
  // the letters as plain UTF-8.
  Sticky a = note("a1b2c3d4e5f6", "폴더/\"인용\" \\ 메모.md");
  a.x = -1500;
  a.y = 20;
  a.width = 280;
  a.height = 200.5;
  a.color = StickyColor::Purple;
  a.always_on_top = true;
  Sticky b = note("z9", "b.md");
  // Compared byte for byte, so member order, indentation and the missing final newline all count.
  // Positions are written as integers, while sizes keep a decimal part even when whole: 280
  // becomes 280.0.
  EXPECT_EQ(serialize_stickies_file({a, b}),
            "{\n"
            "  \"stickies\": [\n"
            "    {\n"
            "      \"id\": \"a1b2c3d4e5f6\",\n"
            "      \"memo\": \"폴더/\\\"인용\\\" \\\\ 메모.md\",\n"
            "      \"x\": -1500,\n"
            "      \"y\": 20,\n"
            "      \"width\": 280.0,\n"
            "      \"height\": 200.5,\n"
            "      \"color\": \"purple\",\n"
            "      \"alwaysOnTop\": true\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"z9\",\n"
            "      \"memo\": \"b.md\",\n"
            "      \"x\": 0,\n"
            "      \"y\": 0,\n"
            "      \"width\": 280.0,\n"
            "      \"height\": 280.0,\n"
            "      \"color\": \"yellow\",\n"
            "      \"alwaysOnTop\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(serialize_stickies_file({}), "{\n  \"stickies\": []\n}");
  // What is written reads back as it was ("\\" in a memo path reads as "/").
  a.memo = "폴더/\"인용\" 메모.md";
  EXPECT_EQ(parse_stickies_file(serialize_stickies_file({a, b})), (std::vector<Sticky>{a, b}));
}

TEST(StickyFileTest, WholeFilesThatAreNoListReadAsEmpty) {
  // Covers empty text, valid JSON of the wrong shape, text cut off in the middle, and two
  // byte-order marks where one is allowed.
  for (const std::string bytes : {"", "{}", "[]", "null", R"({"stickies":5})", R"({"stickies":{}})",
                                  "not json", R"({"stickies":[)", "\xEF\xBB\xBF\xEF\xBB\xBF{\"stickies\":[]}"}) {
    // parse_stickies_list answers nothing for a file that is no list, while parse_stickies_file
    // turns that into an empty list. Code that must tell a spoilt file from an empty list needs
    // the first one.
    EXPECT_FALSE(parse_stickies_list(bytes).has_value()) << bytes;
    EXPECT_TRUE(parse_stickies_file(bytes).empty()) << bytes;
  }
  EXPECT_EQ(parse_stickies_list(R"({"stickies":[]})"), std::vector<Sticky>{});
  // One byte-order mark is allowed.
  EXPECT_EQ(parse_stickies_file("\xEF\xBB\xBF" + file_of({entry("a", "a.md")})).size(), 1u);
}

TEST(StickyFileTest, EachEntryIsCheckedOnItsOwn) {
  struct Case {
    std::string entry;
    bool kept;
  };
  // Positions must be written as integers within 32 bits: 10.0 and 1e1 are refused although they
  // are whole, and 2147483648 is one too many. Sizes may be any number, so 300.25 and 1e2 pass. An
  // id has 1 to 32 lowercase letters or digits, and a memo is a relative path ending in .md in
  // either letter case. Unknown members are ignored, but a colour or top flag of the wrong type
  // costs the whole entry.
  const std::vector<Case> cases = {
      {entry("a", "a.md"), true},
      {R"({"id":"a","memo":"a.md","x":10.5,"y":2,"width":300,"height":200})", false},
      {R"({"id":"a","memo":"a.md","x":10.0,"y":2,"width":300,"height":200})", false},
      {R"({"id":"a","memo":"a.md","x":1e1,"y":2,"width":300,"height":200})", false},
      {R"({"id":"a","memo":"a.md","x":2147483648,"y":2,"width":300,"height":200})", false},
      {R"({"id":"a","memo":"a.md","x":-2147483648,"y":2147483647,"width":300,"height":200})", true},
      {R"({"id":"a","memo":"a.md","x":1,"y":2,"width":"300","height":200})", false},
      {R"({"id":"a","memo":"a.md","x":1,"y":2,"width":300.25,"height":1e2})", true},
      {R"({"id":"a","memo":"a.md","x":1,"y":2,"width":300})", false},
      {entry("Abc", "a.md"), false},
      {entry("a-b", "a.md"), false},
      {entry("", "a.md"), false},
      {entry(std::string(32, 'a'), "a.md"), true},
      {entry(std::string(33, 'a'), "a.md"), false},
      {entry("a", "a.txt"), false},
      {entry("a", "/home/a.md"), false},
      {entry("a", "../a.md"), false},
      {entry("a", "A.MD"), true},
      {entry("a", "a.md", R"(,"color":5)"), false},
      {entry("a", "a.md", R"(,"alwaysOnTop":"true")"), false},
      {entry("a", "a.md", R"(,"alwaysOnTop":null)"), false},
      {entry("a", "a.md", R"(,"other":[1,2])"), true},
      {R"(["a","a.md",1,2,300,200])", false},
  };
  for (const Case& c : cases) {
    // Each case between two good neighbours, which always load.
    const auto list = parse_stickies_file(file_of({entry("n1", "n1.md"), c.entry, entry("n2", "n2.md")}));
    // A refused entry is dropped alone, leaving the two neighbours. The middle entry shares no id
    // or memo with them, so the removal of duplicates cannot affect the count.
    EXPECT_EQ(list.size(), c.kept ? 3u : 2u) << c.entry;
    EXPECT_EQ(list.front().id, "n1");
    EXPECT_EQ(list.back().id, "n2");
  }
}

TEST(StickyFileTest, ColoursTopFlagAndMemoPathAreRead) {
  struct Case {
    std::string extra;
    StickyColor color;
    bool on_top;
  };
  // A colour that is null or an unknown name falls back to yellow and the entry stays. That is
  // milder than for a colour of the wrong type, such as 5, which drops the entry.
  const std::vector<Case> cases = {
      {"", StickyColor::Yellow, false},
      {R"(,"color":"pink","alwaysOnTop":true)", StickyColor::Pink, true},
      {R"(,"color":"blue")", StickyColor::Blue, false},
      {R"(,"color":"green")", StickyColor::Green, false},
      {R"(,"color":"purple")", StickyColor::Purple, false},
      {R"(,"color":"Pink")", StickyColor::Yellow, false},
      {R"(,"color":"red")", StickyColor::Yellow, false},
      {R"(,"color":null,"alwaysOnTop":false)", StickyColor::Yellow, false},
  };
  for (const Case& c : cases) {
    const auto list = parse_stickies_file(file_of({entry("a", "a.md", c.extra)}));
    ASSERT_EQ(list.size(), 1u) << c.extra;
    EXPECT_EQ(list[0].color, c.color) << c.extra;
    EXPECT_EQ(list[0].always_on_top, c.on_top) << c.extra;
  }
  // The memo is kept in its normalized form; "\" and ":" are characters of
  // its name.
  const auto kept = parse_stickies_file(file_of({entry("b", R"(x\\y/회의: 4월.md)")}));
  ASSERT_EQ(kept.size(), 1u);
  // The file text holds an escaped backslash, which JSON decodes to one; the literal here is also
  // one backslash. It stays part of the first folder's name and does not become a separator.
  EXPECT_EQ(kept[0].memo, "x\\y/회의: 4월.md");
  const auto list = parse_stickies_file(file_of({entry("a", "folder/sub/a.md/")}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].memo, "folder/sub/a.md");
  // None of these values is a default, so they can only have come from the entry.
  EXPECT_EQ(list[0].x, 1);
  EXPECT_EQ(list[0].y, 2);
  EXPECT_EQ(list[0].width, 300);
  EXPECT_EQ(list[0].height, 200);
}

TEST(StickyFileTest, CleaningKeepsTenDistinctNotesOfAtLeastTheMinimumSize) {
  std::vector<std::string> twelve;
  // All ids and memos differ, so only the limit can remove anything. The first ten in file order
  // stay, n0 to n9.
  for (int i = 0; i < 12; ++i) twelve.push_back(entry("n" + std::to_string(i), "m" + std::to_string(i) + ".md"));
  const auto ten = parse_stickies_file(file_of(twelve));
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front().id, "n0");
  EXPECT_EQ(ten.back().id, "n9");

  // Letter case of the memo does not make another memo; a repeated id is the
  // same note; the first one stays.
  const auto list = dedupe_stickies({note("a", "Folder/Memo.md"), note("b", "folder/memo.MD"), note("a", "c.md"),
                                     note("d", "d.md")});
  // The second note goes because its memo equals the first one's apart from letter case. The third
  // has a new memo but repeats the id "a", so it goes too, and "d" remains.
  EXPECT_EQ(list, (std::vector<Sticky>{note("a", "Folder/Memo.md"), note("d", "d.md")}));

  // Too small, raised; the next write stores the raised size.
  Sticky small = note("s", "s.md");
  // Width and height are raised separately, to 200 and 160. The height of 159.5 lies just under
  // its limit, which shows that fractions are compared and not rounded first.
  small.width = 50;
  small.height = 159.5;
  const auto raised = dedupe_stickies({small});
  EXPECT_EQ(raised[0].width, 200);
  EXPECT_EQ(raised[0].height, 160);
  const auto read = parse_stickies_file(R"({"stickies":[{"id":"s","memo":"s.md","x":0,"y":0,"width":50,"height":10}]})");
  // The sizes 50 and 10 were raised while reading, so the serializer already gets 200 and 160.
  EXPECT_NE(serialize_stickies_file(read).find("\"width\": 200.0,\n      \"height\": 160.0"), std::string::npos);

  // Twelve distinct notes in memory are written as the first ten.
  std::vector<Sticky> many;
  for (int i = 0; i < 12; ++i) many.push_back(note("n" + std::to_string(i), "m" + std::to_string(i) + ".md"));
  EXPECT_EQ(parse_stickies_file(serialize_stickies_file(many)).size(), 10u);
}

// Supplies paths below a temporary folder but creates none of the application's folders. Tests
// that put a file there by hand must first make its parent folder, while write_stickies_file makes
// the folders itself.
class StickyFileOnDiskTest : public ::testing::Test {
 protected:
  fs::path base() const { return dir.path() / "Vellox"; }
  fs::path file() const { return base() / "storages" / "store-1" / "stickies.json"; }
  fs::path bad() const { return base() / "storages" / "store-1" / "stickies.json.bad"; }
  testing::TempDir dir;
};

TEST_F(StickyFileOnDiskTest, PathNeedsAValidStorageId) {
  EXPECT_EQ(*stickies_file_path(base(), "Store-1"), base() / "storages" / "Store-1" / "stickies.json");
  // The id becomes a folder name, so separators and ".." are refused, as are empty ids, spaces and
  // 65 characters. The last id holds a quote and a backslash, to check how the error message
  // quotes them.
  for (const std::string& id : std::vector<std::string>{"", "a/b", "..", std::string(65, 'a'), "a b", "a\"b\\"}) {
    auto path = stickies_file_path(base(), id);
    ASSERT_FALSE(path.ok()) << id;
    EXPECT_EQ(path.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(path.error().display(), "저장소 고유번호 형식이 잘못되었습니다: " + debug_quote(id));
    // Loading and writing go through the same check, so a bad id is an error there too and not an
    // empty list.
    EXPECT_FALSE(load_stickies_file(base(), id).ok());
    EXPECT_FALSE(write_stickies_file(base(), id, {}).ok());
  }
}

TEST_F(StickyFileOnDiskTest, MissingFileIsEmptyAndAnUnchangedListIsWrittenOnce) {
  EXPECT_EQ(*load_stickies_file(base(), "store-1"), std::vector<Sticky>{});
  const std::vector<Sticky> list = {note("a", "a.md")};
  EXPECT_EQ(*write_stickies_file(base(), "store-1", list), true);  // the folders are made
  const ino_t first = inode_of(file());
  // The result tells whether anything was written: true for the first call, false when the file
  // already holds this list. The inode below confirms that the file was not replaced.
  EXPECT_EQ(*write_stickies_file(base(), "store-1", list), false);
  EXPECT_EQ(inode_of(file()), first);
  EXPECT_EQ(*load_stickies_file(base(), "store-1"), list);
  EXPECT_FALSE(fs::exists(bad()));
}

TEST_F(StickyFileOnDiskTest, SpoiltFileIsKeptAsTheNewestBadCopyBeforeAFreshList) {
  fs::create_directories(file().parent_path());
  write_bytes(file(), "{\"stickies\": [ {\"id\": \"a\" ");  // cut off
  EXPECT_EQ(*load_stickies_file(base(), "store-1"), std::vector<Sticky>{});
  EXPECT_FALSE(fs::exists(bad()));  // reading alone keeps nothing aside

  // The writer looks at the old file first. Since that is no list, its bytes go to the .bad file
  // before the new list takes its place.
  ASSERT_TRUE(write_stickies_file(base(), "store-1", {note("a", "a.md")}).ok());
  EXPECT_EQ(read_bytes(bad()), "{\"stickies\": [ {\"id\": \"a\" ");
  EXPECT_EQ(parse_stickies_file(read_bytes(file())), std::vector<Sticky>{note("a", "a.md")});

  // A good list is replaced without a copy; the old copy stays.
  ASSERT_TRUE(write_stickies_file(base(), "store-1", {note("b", "b.md")}).ok());
  EXPECT_EQ(read_bytes(bad()), "{\"stickies\": [ {\"id\": \"a\" ");

  // Spoilt again: the newer spoilt text replaces the older copy.
  write_bytes(file(), "[]");
  ASSERT_TRUE(write_stickies_file(base(), "store-1", {}).ok());
  // Valid JSON of the wrong shape counts as spoilt too. There is one .bad file, so the cut-off
  // text kept earlier is now gone.
  EXPECT_EQ(read_bytes(bad()), "[]");
  EXPECT_EQ(read_bytes(file()), "{\n  \"stickies\": []\n}");

  // An empty file holds nothing to keep.
  fs::remove(bad());
  write_bytes(file(), "");
  ASSERT_TRUE(write_stickies_file(base(), "store-1", {}).ok());
  EXPECT_FALSE(fs::exists(bad()));
}

TEST_F(StickyFileOnDiskTest, WhenTheCopyFailsTheSpoiltFileStays) {
  // Making this folder also makes store-1, which the next line needs. A folder in the copy's place
  // makes the copy fail even for a user who may write everywhere.
  fs::create_directories(bad());  // a folder where the copy would go
  write_bytes(file(), "garbage");
  auto written = write_stickies_file(base(), "store-1", {note("a", "a.md")});
  EXPECT_FALSE(written.ok());
  // The write has to stop when the copy fails. Going on would destroy the only remaining text of
  // the spoilt file.
  EXPECT_EQ(read_bytes(file()), "garbage");
}

TEST_F(StickyFileOnDiskTest, UnreadableFileIsAnErrorAndIsNotLoaded) {
  ASSERT_TRUE(write_stickies_file(base(), "store-1", {note("a", "a.md")}).ok());
  // Only the list file is closed to others, while the folders above it are opened to everyone. The
  // failure then comes from reading the file and not from reaching it.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(base(), fs::perms::all);
  fs::permissions(base() / "storages", fs::perms::all);
  fs::permissions(file().parent_path(), fs::perms::all);
  const fs::path b = base();
  // Runs as an unprivileged user, because root may read the file whatever its permissions say. The
  // three results come back as one string: the direct load, the store's load, and whether the
  // store holds a list afterwards.
  const std::string outcome = testing::run_as_nobody([b] {
    StickyStore store;
    auto direct = load_stickies_file(b, "store-1");
    auto loaded = store.load_stickies_for_storage(b, storage::ConnectedStorage{"/nowhere", "store-1", nullptr});
    return std::string(direct.ok() ? "read" : "error") + " " + (loaded.ok() ? "loaded" : "error") + " " +
           (store.loaded ? "installed" : "empty");
  });
  EXPECT_EQ(outcome, "error error empty");
}

// Keeps the two places apart: base() is the application's data, where the lists live, and root()
// is the storage with the memos. The store starts with nothing loaded, so each test loads or sets
// a list before it expects notes.
class StickyStoreTest : public ::testing::Test {
 protected:
  StickyStoreTest() {
    fs::create_directories(root());
    fs::create_directories(root() / "folder");
    for (const char* memo : {"a.md", "b.md", "folder/c.md"}) write_bytes(root() / memo, "memo\r\n");
    folder = platform::RootFolder::open(root()).value();
  }
  // The storage at root() under that id, as a lookup gives it.
  storage::ConnectedStorage connected(const std::string& id = "store-1") const { return {root(), id, folder}; }
  fs::path base() const { return dir.path() / "Vellox"; }
  fs::path root() const { return dir.path() / "storage"; }
  fs::path file(const std::string& id = "store-1") const { return base() / "storages" / id / "stickies.json"; }
  // Copies the list under the store's lock. The answer is empty both when nothing is loaded and
  // when the loaded list has no notes; tests that care look at store.loaded.
  std::vector<Sticky> in_memory() {
    std::lock_guard lock(store.mutex);
    return store.loaded ? store.loaded->stickies : std::vector<Sticky>{};
  }
  testing::TempDir dir;
  std::shared_ptr<const platform::RootFolder> folder;
  StickyStore store;
};

TEST_F(StickyStoreTest, LoadingServesOneStorageAndDropsNotesWithoutMemo) {
  // Only the first note can survive loading: gone.md does not exist, and "folder" is a directory.
  ASSERT_TRUE(write_stickies_file(base(), "store-1", {note("a", "a.md"), note("g", "gone.md"), note("c", "folder")})
                  .ok());
  const std::string bytes = read_bytes(file());
  ASSERT_TRUE(store.load_stickies_for_storage(base(), connected("store-1")).ok());
  EXPECT_EQ(in_memory(), std::vector<Sticky>{note("a", "a.md")});
  EXPECT_EQ(read_bytes(file()), bytes);  // loading writes nothing
  EXPECT_TRUE(store.has_stickies());

  // The same storage again: the list in memory stays as it is.
  store.update_sticky("a", [](Sticky& s) { s.x = 99; });
  ASSERT_TRUE(store.load_stickies_for_storage(base(), connected("store-1")).ok());
  EXPECT_EQ(in_memory().at(0).x, 99);

  // Another storage replaces it; a refused id leaves it.
  EXPECT_FALSE(store.load_stickies_for_storage(base(), connected("bad id")).ok());
  // The refused id must fail before the loaded list is touched, so the note of store-1 is still
  // there.
  EXPECT_EQ(in_memory().size(), 1u);
  ASSERT_TRUE(store.load_stickies_for_storage(base(), connected("store-2")).ok());
  // store-2 has no list file, which counts as an empty list and not as an error: the store is
  // loaded but has no notes.
  EXPECT_EQ(store.loaded->storage_id, "store-2");
  EXPECT_FALSE(store.has_stickies());
}

TEST_F(StickyStoreTest, AddingFindsTheMemosNoteOrAppendsOneUpToTen) {
  // An unloaded store gives the same answer as a full one, so StickyLimit alone does not tell the
  // two apart.
  EXPECT_TRUE(std::holds_alternative<StickyLimit>(store.add_or_find_sticky("a.md")));  // nothing loaded
  store.set_sticky_storage(base(), connected("store-1"), {});

  auto first = store.add_or_find_sticky("a.md");
  ASSERT_TRUE(std::holds_alternative<StickyAdded>(first));
  const Sticky added = std::get<StickyAdded>(first).sticky;
  EXPECT_EQ(added.id.size(), 12u);
  // The new id is twelve lowercase hex digits, which satisfies the reader's rule for ids;
  // otherwise the note would be dropped at the next load.
  EXPECT_EQ(added.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is generated, so the expected note borrows it and fixes all the other fields.
  Sticky expected = note(added.id, "a.md");
  EXPECT_EQ(added, expected);  // 0, 0, 280 x 280, yellow, not on top
  // Written at once.
  EXPECT_EQ(parse_stickies_file(read_bytes(file())), std::vector<Sticky>{expected});

  // The search ignores letter case, and the note that comes back keeps its first spelling, "a.md".
  auto again = store.add_or_find_sticky("A.MD");
  ASSERT_TRUE(std::holds_alternative<StickyExisting>(again));
  EXPECT_EQ(std::get<StickyExisting>(again).sticky, expected);

  // Nine more notes, m1 to m9, join a.md to make ten. Their memo files do not exist: the store
  // does not check that when adding, so callers must.
  for (int i = 1; i < 10; ++i)
    ASSERT_TRUE(std::holds_alternative<StickyAdded>(store.add_or_find_sticky("m" + std::to_string(i) + ".md")));
  EXPECT_EQ(in_memory().size(), 10u);
  EXPECT_TRUE(std::holds_alternative<StickyLimit>(store.add_or_find_sticky("eleventh.md")));
  // Already pinned memos are still found when the list is full.
  EXPECT_TRUE(std::holds_alternative<StickyExisting>(store.add_or_find_sticky("m9.md")));
  EXPECT_EQ(parse_stickies_file(read_bytes(file())).size(), 10u);
}

TEST_F(StickyStoreTest, AFailedWriteKeepsTheNewNoteInMemory) {
  fs::create_directories(base() / "storages");
  // A plain file where the folder belongs makes the write fail for every user, root included,
  // which permissions would not.
  write_bytes(base() / "storages" / "store-1", "a file where the folder should be");
  store.set_sticky_storage(base(), connected("store-1"), {});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(std::holds_alternative<StickyAdded>(store.add_or_find_sticky("a.md")));
  // The caller still gets StickyAdded. The failed write shows only as a message on stderr, whose
  // beginning is checked here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("[스티커] 목록을 저장하지 못했습니다: ", 0), 0u);
  EXPECT_EQ(in_memory().size(), 1u);
}

TEST_F(StickyStoreTest, TheCallingWindowsNoteIsFoundByItsLabel) {
  struct Case {
    std::string label;
    std::optional<std::string> id;  // none: the error below
    std::optional<AppError> error;
  };
  const AppError not_sticky = AppError::of(ErrorCode::InvalidInput, std::string("스티커 창이 아닙니다"));
  // Builds the error for a label that has the prefix but names no listed note; the detail carries
  // the id cut from the label.
  auto not_listed = [](const std::string& id) { return AppError::of(ErrorCode::NotFound, "스티커 목록에 없음: " + id); };
  // The prefix is "sticky-" with its dash, at the very start of the label. "sticky-" alone passes
  // as an empty id and is merely not listed, while "sticky" and "xsticky-abc" are no note windows
  // at all. Ids are compared with their letter case, so "ABC" does not find "abc".
  const std::vector<Case> cases = {
      {"sticky-abc", "abc", std::nullopt},  {"sticky-ABC", std::nullopt, not_listed("ABC")},
      {"sticky-", std::nullopt, not_listed("")}, {"sticky", std::nullopt, not_sticky},
      {"main", std::nullopt, not_sticky},   {"xsticky-abc", std::nullopt, not_sticky},
  };
  for (const Case& c : cases) {
    auto found = store.find_sticky_by_label(c.label);  // nothing loaded
    ASSERT_FALSE(found.ok());
    // With nothing loaded the prefix is still checked first, so those errors stay the same. Only
    // "sticky-abc" changes, from found to not listed.
    EXPECT_EQ(found.error(), c.error ? *c.error : not_listed("abc")) << c.label;
  }
  store.set_sticky_storage(base(), connected("store-1"), {note("abc", "a.md")});
  for (const Case& c : cases) {
    auto found = store.find_sticky_by_label(c.label);
    if (c.id) {
      ASSERT_TRUE(found.ok()) << c.label;
      EXPECT_EQ(found->id, *c.id);
    } else {
      ASSERT_FALSE(found.ok()) << c.label;
      EXPECT_EQ(found.error(), *c.error) << c.label;
    }
  }
  // The message follows from the error code, and the text passed to AppError::of is kept apart
  // from it.
  EXPECT_EQ(not_sticky.message, "알 수 없는 오류가 발생했습니다");
  EXPECT_EQ(not_listed("x").message, "파일을 찾을 수 없습니다");
}

TEST(StickyColorTest, ArgumentsAreExactNames) {
  const std::string expected = ", expected one of `yellow`, `pink`, `blue`, `green`, `purple`";
  struct Case {
    Json value;
    std::optional<StickyColor> color;
    std::string error;
  };
  // An argument is an exact colour name, or an object whose single key is that name with null as
  // its value. Unlike the list file, where an unknown colour becomes yellow, an argument with an
  // unknown name is refused, and the error lists the allowed ones.
  const std::vector<Case> cases = {
      {"yellow", StickyColor::Yellow, ""},
      {"pink", StickyColor::Pink, ""},
      {"blue", StickyColor::Blue, ""},
      {"green", StickyColor::Green, ""},
      {"purple", StickyColor::Purple, ""},
      {Json::parse(R"({"pink":null})"), StickyColor::Pink, ""},
      {"Pink", std::nullopt, "unknown variant `Pink`" + expected},
      {"red", std::nullopt, "unknown variant `red`" + expected},
      {"", std::nullopt, "unknown variant ``" + expected},
      {Json::parse(R"({"red":null})"), std::nullopt, "unknown variant `red`" + expected},
      {Json::parse(R"({"pink":1})"), std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {Json::parse(R"({})"), std::nullopt, "invalid value: map, expected map with a single key"},
      {5, std::nullopt, "invalid type: integer `5`, expected enum StickyColor"},
      {nullptr, std::nullopt, "invalid type: null, expected enum StickyColor"},
  };
  for (const Case& c : cases) {
    auto color = deserialize_sticky_color(c.value);
    if (c.color) {
      ASSERT_TRUE(color.ok()) << c.value.dump();
      EXPECT_EQ(*color, *c.color);
    } else {
      ASSERT_FALSE(color.ok()) << c.value.dump();
      EXPECT_EQ(color.error(), c.error);
    }
  }
  // These triples are the window backgrounds, so changing one changes how a note's window looks.
  EXPECT_EQ(sticky_color_background(StickyColor::Yellow), (Rgb{255, 249, 217}));
  EXPECT_EQ(sticky_color_background(StickyColor::Pink), (Rgb{255, 240, 245}));
  EXPECT_EQ(sticky_color_background(StickyColor::Blue), (Rgb{237, 247, 255}));
  EXPECT_EQ(sticky_color_background(StickyColor::Green), (Rgb{240, 249, 233}));
  EXPECT_EQ(sticky_color_background(StickyColor::Purple), (Rgb{245, 240, 255}));
}

// The deferred save, through the window-event hook as the shell calls it, on
// a clock the test moves by hand.
class StickyDeferredSaveTest : public ::testing::Test {
 protected:
  StickyDeferredSaveTest() {
    host->add_window("main");
    host->add_window("sticky-abc");
    // The store is taken from the context, so the context must exist before the timer can be
    // replaced. The replacement has to come before the first move, or that save would run on the
    // real clock.
    ctx = build_app_context(host);
    store().timer = timer;
    fs::create_directories(dirs.home() / "storage");
    // The list is set in memory only. Until a deferred save runs there is no file, and later tests
    // rely on that to tell whether a save took place.
    store().set_sticky_storage(
        base(), {dirs.home() / "storage", "store-1", platform::RootFolder::open(dirs.home() / "storage").value()},
        {note("abc", "a.md")});
  }
  // The body runs before the members are destroyed, so the timer is settled while the context, if
  // the test still has one, is alive.
  ~StickyDeferredSaveTest() override { timer->settle(); }

  fs::path base() const { return dirs.config() / "Vellox"; }
  fs::path file() const { return base() / "storages" / "store-1" / "stickies.json"; }
  StickyStore& store() const { return *ctx->app.try_state<StickyStore>(); }
  // Sends the move the way the shell does, through the window-event hook, and settles the timer
  // before the test goes on. y stays 7, so x alone tells the moves apart.
  void move_to(int x) {
    WindowEvent moved;
    moved.kind = WindowEventKind::Moved;
    moved.x = x;
    moved.y = 7;
    ctx->hooks.window_event("sticky-abc", moved);
    timer->settle();
  }

  // Members are destroyed in reverse order, so the user folders, declared first, outlive the
  // context. That matters because the end of the context may still write a waiting save into them.
  testing::ScopedUserDirs dirs;
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  std::unique_ptr<AppContext> ctx;
  std::shared_ptr<testing::ManualSaveTimer> timer = std::make_shared<testing::ManualSaveTimer>();
};

TEST_F(StickyDeferredSaveTest, AThousandMovesASecondForFiveSecondsEndInOneWriteHalfASecondAfterTheLast) {
  std::vector<std::pair<std::chrono::milliseconds, std::string>> writes;  // when, what
  std::string last_seen;
  std::chrono::milliseconds t{0};
  // Records a write when the file's content differs from the last look, together with the test's
  // own time t. last_seen starts empty, so the missing file does not count as a write.
  auto look = [&] {
    const std::string now = read_bytes(file());
    if (now != last_seen) writes.emplace_back(t, now);
    last_seen = now;
  };
  // The clock moves first, then the window, so move i happens at i ms. Gaps of 1 ms never reach
  // the 500 ms of quiet, and nothing may be written during the loop.
  for (int i = 1; i <= 5000; ++i) {
    timer->advance(1ms);
    ++t;
    move_to(i);
    look();
  }
  const auto last_move = t;
  // Watches for 1500 ms, three times the quiet period, so that a second write would be seen.
  for (int i = 0; i < 1500; ++i) {
    timer->advance(1ms);
    ++t;
    look();
  }
  ASSERT_EQ(writes.size(), 1u);
  // The last move came at 5000 ms, so the write is due at 5500 ms.
  EXPECT_EQ(writes[0].first, last_move + 500ms);
  Sticky expected = note("abc", "a.md");
  expected.x = 5000;
  expected.y = 7;
  EXPECT_EQ(parse_stickies_file(writes[0].second), std::vector<Sticky>{expected});
  // Five thousand moves shared one waiting thread; a thread for each move would show here.
  EXPECT_EQ(timer->threads_started(), 1);
  EXPECT_TRUE(timer->idle());
  EXPECT_FALSE(store().save_pending);
}

TEST_F(StickyDeferredSaveTest, AMoveDuringTheSaveIsNotLost) {
  move_to(1);
  // Declared outside the block so that they can be joined after the lock is released. Joining
  // inside would hang, as both threads wait for that lock.
  std::thread saver, mover;
  {
    // The save writes under the store's lock; a move comes in meanwhile and
    // waits for the same lock. Whichever gets it first, the move must reach
    // the file.
    std::lock_guard lock(store().mutex);
    // Advancing the clock makes the save due, and the save needs the lock held here, so it runs on
    // its own thread and does not block the test.
    saver = std::thread([&] { timer->advance(500ms); });
    mover = std::thread([&] {
      WindowEvent moved;
      moved.kind = WindowEventKind::Moved;
      moved.x = 2;
      ctx->hooks.window_event("sticky-abc", moved);
    });
    // Gives both threads time to arrive at the lock. The result does not depend on it, since
    // either order must end with x = 2 in the file.
    std::this_thread::sleep_for(20ms);
  }
  saver.join();
  mover.join();
  timer->settle();
  // If the move came after the save, it waits for a quiet period of its own, which passes here.
  timer->advance(500ms);
  EXPECT_EQ(parse_stickies_file(read_bytes(file())).at(0).x, 2);
  EXPECT_TRUE(timer->idle());
  EXPECT_FALSE(store().save_pending);
}

TEST_F(StickyDeferredSaveTest, WithoutAThreadTheMoveIsSavedAtOnce) {
  // With no thread to wait out the quiet period, the move handler writes the list itself. The file
  // is complete although the clock is never advanced.
  timer->refuse_threads(true);
  move_to(42);
  EXPECT_EQ(parse_stickies_file(read_bytes(file())).at(0).x, 42);
  EXPECT_FALSE(store().save_pending);
}

TEST_F(StickyDeferredSaveTest, NothingIsRecordedOrWrittenWhileShuttingDown) {
  move_to(1);
  // The first move's save is still waiting when the flag goes up, so the flag must stop both that
  // save and the recording of later moves.
  store().shutting_down = true;
  move_to(2);
  // 600 ms is more than the quiet period, so the waiting save does come due and has to decline by
  // itself.
  timer->advance(600ms);
  EXPECT_FALSE(fs::exists(file()));  // the pending save stood down
  // The move to 2 was ignored in memory as well, not just left unwritten.
  EXPECT_EQ(store().loaded->stickies.at(0).x, 1);
  store().shutting_down = false;
  // With the flag down again, a new move is recorded and saved as usual, so the save that declined
  // did not block later ones.
  move_to(3);
  timer->advance(500ms);
  EXPECT_EQ(parse_stickies_file(read_bytes(file())).at(0).x, 3);
}

TEST_F(StickyDeferredSaveTest, ASaveStillWaitingWhenTheAppEndsIsWrittenThenAndNoSaveThreadIsLeft) {
  move_to(9);
  ASSERT_FALSE(fs::exists(file()));  // the list has not been quiet for long enough
  // Destroying the context ends the store, which must write the waiting move now: the clock has
  // not advanced, so the timer would not have done it.
  ctx.reset();
  ASSERT_TRUE(fs::exists(file())) << "the move was lost with the app";
  EXPECT_EQ(parse_stickies_file(read_bytes(file())).at(0).x, 9);
  // The test shares ownership of the timer, so it can still ask it after the context is gone.
  EXPECT_TRUE(timer->idle());
}

TEST_F(StickyDeferredSaveTest, OnTheProgramsOwnTimerTheEndDoesNotWaitForTheQuiet) {
  // From here the real clock counts. The move is sent directly because move_to would settle the
  // manual timer, which the store no longer uses.
  store().timer = system_save_timer();
  WindowEvent moved;
  moved.kind = WindowEventKind::Moved;
  moved.x = 11;
  ctx->hooks.window_event("sticky-abc", moved);
  // Follows the move at once, so the write is expected from the shutdown and not from a quiet
  // period that ran out.
  ctx.reset();
  ASSERT_TRUE(fs::exists(file())) << "the move was not saved when the app ended";
  EXPECT_EQ(parse_stickies_file(read_bytes(file())).at(0).x, 11);
}

}  // namespace
}  // namespace vellox::sticky
