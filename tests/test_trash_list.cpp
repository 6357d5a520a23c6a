// The trash listing: which bundles of ".trash" the trash page sees, in which
// order and in which JSON form, the restore record that decides it, and how
// an entry text is turned back into a bundle folder.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/storage_fixture.h"
#include "trash/browse.h"
#include "trash/bundle.h"

namespace vellox {
namespace {

using testing::StorageTest;
using trash::BundleKind;

// An empty original or deleted text leaves its key out altogether instead of writing an empty
// string, which is how the tests get undated records and records without a date to sort by.
// "emptied" is written in every case, because a record without it is refused as unreadable.
std::string record(const std::string& type, const std::string& original, const std::string& deleted,
                   bool emptied = false) {
  Json j = Json::object();
  j["type"] = type;
  if (!original.empty()) j["originalPath"] = original;
  if (!deleted.empty()) j["deletedAt"] = deleted;
  j["emptied"] = emptied;
  return j.dump(2);
}

// Bundles are written straight to disk here, not made by deleting something, so a test can pair
// any record with any item, including pairs a deletion would not leave behind.
class TrashListTest : public StorageTest {
 protected:
  // A memo bundle holding "<stem>.md" and its record.
  void memo_bundle(const std::string& bundle, const std::string& original, const std::string& deleted) {
    // The file has to carry the last segment of the original path, since that is the name under
    // which the listing looks for the item. "dir/new.md" has its slash at 3, so the text from 4
    // on, "new.md", is used; "b.md" has no slash and is taken whole from 0.
    const std::string file = original.substr(original.rfind('/') == std::string::npos ? 0 : original.rfind('/') + 1);
    put(".trash/" + bundle + "/" + file, testing::memo_bytes({"# t"}));
    put(".trash/" + bundle + "/restore.json", record("memo", original, deleted));
  }

  // EXPECT is used because a GoogleTest ASSERT cannot stand in a function that returns a value.
  // After a failed reply the error value is still returned, so a comparison in the caller may fail
  // as well.
  Json list_ok() {
    auto reply = call("list_trash");
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }

  // The order of the list is kept, so comparing the result with a vector checks the sorting along
  // with the membership. at() throws when an item has no "entry", which fails the test.
  static std::vector<std::string> entries_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.at("entry").get<std::string>());
    return out;
  }
};

// The bundles are written in an order that differs from the expected one, so the order of creation
// cannot pass for sorting. "_a" and "_b" share one deletion time and leave the bundle name to
// decide: the greater name, "_b", comes first.
TEST_F(TrashListTest, ListsNewestDeletionFirstThenGreaterBundleNameWithUndatedLast) {
  memo_bundle("20240501-090507_b", "b.md", "2024-05-01T09:05:07+09:00");
  memo_bundle("20240501-090507_a", "a.md", "2024-05-01T09:05:07+09:00");
  memo_bundle("20240502-100000_new", "dir/new.md", "2024-05-02T10:00:00+09:00");
  // The empty third argument makes a record without "deletedAt". Such a bundle can still be
  // restored, so it has to be listed, after the dated ones.
  memo_bundle("20230101-000000_undated", "undated.md", "");
  memo_bundle("20240401-000000_old", "old.md", "2024-04-01T00:00:00+09:00");

  EXPECT_EQ(entries_of(list_ok()),
            (std::vector<std::string>{".trash/20240502-100000_new", ".trash/20240501-090507_b",
                                      ".trash/20240501-090507_a", ".trash/20240401-000000_old",
                                      ".trash/20230101-000000_undated"}));
}

// The dumped text is compared rather than the JSON value, so that a change in key order shows up
// too. The memo's name drops ".md" while its original path keeps it, and both counts are 0 for a
// memo. The folder bundle holds a.md directly: 1 memo and 0 folders, as the deleted folder does
// not count itself.
TEST_F(TrashListTest, AnswersEachEntryWithItsKeysInOrder) {
  memo_bundle("20240501-090507_노트", "일기/노트.md", "2024-05-01T09:05:07+09:00");
  put(".trash/20240401-000000_일기/일기/a.md", testing::memo_bytes({"a"}));
  put(".trash/20240401-000000_일기/restore.json", record("folder", "일기", "2024-04-01T00:00:00+09:00"));

  EXPECT_EQ(list_ok().dump(),
            R"([{"entry":".trash/20240501-090507_노트","type":"memo","name":"노트","originalPath":"일기/노트.md",)"
            R"("deletedAt":"2024-05-01T09:05:07+09:00","folders":0,"memos":0},)"
            R"({"entry":".trash/20240401-000000_일기","type":"folder","name":"일기","originalPath":"일기",)"
            R"("deletedAt":"2024-04-01T00:00:00+09:00","folders":0,"memos":1}])");
}

// Nested sub-folders are each counted once; what the tree never shows (dot
// names, files that are not memos, links) is not counted.
TEST_F(TrashListTest, FolderBundleCountsItsVisibleFoldersAndMemosAtAllDepths) {
  // The deleted folder lies inside the bundle folder under its own name, beside the record. The
  // "work" at the end must therefore match the last segment of the record's "a/work".
  const std::string item = ".trash/20240501-090507_work/work/";
  put(item + "top.md", testing::memo_bytes({"1"}));
  // The ending is compared without regard to case, so this file has to be counted as a memo.
  put(item + "one/mid.MD", testing::memo_bytes({"2"}));
  put(item + "one/two/deep.md", testing::memo_bytes({"3"}));
  put(item + "one/notes.txt", "x");
  put(item + ".assets/hidden.md", "x");
  // The link points at a sibling that is counted already. If the count followed it, "link" and
  // "link/two" would raise the folders from 2 to 4, and their two memos would raise 3 to 5.
  ASSERT_EQ(::symlink((root / ".trash/20240501-090507_work/work/one").c_str(),
                      (root / ".trash/20240501-090507_work/work/link").c_str()),
            0);
  put(".trash/20240501-090507_work/restore.json", record("folder", "a/work", "2024-05-01T09:05:07+09:00"));

  auto list = list_ok();
  ASSERT_EQ(list.size(), 1u);
  // The folders are "one" and "one/two"; the memos are top.md, one/mid.MD and one/two/deep.md.
  EXPECT_EQ(list[0].at("folders"), 2);
  EXPECT_EQ(list[0].at("memos"), 3);
}

// Every bundle that cannot be restored from the trash page is left out
// silently, beside one that is listed.
TEST_F(TrashListTest, LeavesOutBundlesThatCannotBeRestored) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;  // below .trash/b/
  };
  // The memo itself is valid, so where a case uses it under the expected name, the exclusion has
  // to come from the record and not from the content of the file.
  const std::string good_memo = testing::memo_bytes({"x"});
  // Three sorts of reason are mixed here. Some records cannot be parsed, such as cut-off JSON, a
  // missing "emptied" or a repeated key. Some parse but describe nothing this page restores, such
  // as images, an emptied bundle or an unusable item name. The others are sound records whose item
  // on disk is absent or of the wrong kind.
  const std::vector<Case> cases = {
      {"record is not JSON", {{"x.md", good_memo}, {"restore.json", "{\"type\":\"memo\","}}},
      {"no record", {{"x.md", good_memo}}},
      {"record without emptied", {{"x.md", good_memo}, {"restore.json", R"({"type":"memo","originalPath":"x.md"})"}}},
      {"type in other case", {{"x.md", good_memo}, {"restore.json", R"({"type":"Memo","originalPath":"x.md","emptied":false})"}}},
      {"emptied bundle", {{"x.md", good_memo}, {"restore.json", record("memo", "x.md", "2024-01-01T00:00:00+00:00", true)}}},
      {"images bundle", {{"a.png", "png"}, {"restore.json", R"({"type":"images","emptied":false,"cleanedAt":null})"}}},
      {"images bundle with an item name", {{"x.md", good_memo}, {"restore.json", record("images", "x.md", "")}}},
      {"dot-named item", {{".x.md", good_memo}, {"restore.json", record("memo", ".x.md", "")}}},
      {"no original path", {{"x.md", good_memo}, {"restore.json", R"({"type":"memo","emptied":false})"}}},
      {"memo file missing", {{"restore.json", record("memo", "x.md", "")}}},
      {"memo no longer ends in .md", {{"x.txt", good_memo}, {"restore.json", record("memo", "x.txt", "")}}},
      {"memo record over a folder", {{"x.md/a.md", good_memo}, {"restore.json", record("memo", "x.md", "")}}},
      {"folder record over a file", {{"x", good_memo}, {"restore.json", record("folder", "x", "")}}},
      {"key given twice", {{"x.md", good_memo}, {"restore.json", R"({"type":"memo","originalPath":"x.md","emptied":false,"emptied":false})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from an empty trash. Without this, an x.md or a restore.json left by the
    // case before could complete a bundle that is meant to lack it.
    std::filesystem::remove_all(root / ".trash");
    memo_bundle("20240101-000000_good", "good.md", "2024-01-01T00:00:00+00:00");
    ASSERT_TRUE(platform::create_dirs(connected_storage().folder, root / ".trash/20240102-000000_b"));
    for (const auto& [rel, bytes] : c.files) put(".trash/20240102-000000_b/" + rel, bytes);
    // The good bundle is expected back each time, which shows that a bundle left out neither ends
    // the listing nor turns the reply into an error.
    EXPECT_EQ(entries_of(list_ok()), std::vector<std::string>{".trash/20240101-000000_good"});
  }
}

// Each of the three intruders would look like deleted content to a careless scan: a file lying
// directly in the trash, a link to a sound bundle, and a sound bundle whose name cannot be given
// as JSON text.
TEST_F(TrashListTest, LeavesOutLinksFilesAndNonUtf8NamesInTheTrashFolder) {
  memo_bundle("20240101-000000_good", "good.md", "2024-01-01T00:00:00+00:00");
  put(".trash/loose.md", testing::memo_bytes({"x"}));
  // A link to a valid bundle, and a valid bundle under a name that is not UTF-8.
  ASSERT_EQ(::symlink((root / ".trash/20240101-000000_good").c_str(), (root / ".trash/20240301-000000_link").c_str()),
            0);
  // The byte 0xFF does not occur in UTF-8, yet a Linux file name may hold it. The memo and the
  // record written below it are complete, so the name alone has to keep the bundle out.
  const std::string bad = std::string(".trash/20240301-000000_\xff");
  put(bad + "/x.md", testing::memo_bytes({"x"}));
  put(bad + "/restore.json", record("memo", "x.md", "2024-03-01T00:00:00+00:00"));

  EXPECT_EQ(entries_of(list_ok()), std::vector<std::string>{".trash/20240101-000000_good"});
}

// The comparison is with an empty array, so a null or an error would fail. The check for ".trash"
// afterwards holds the listing to being a pure read: a storage nothing was deleted from must not
// gain a folder because the page was opened.
TEST_F(TrashListTest, StorageWithoutTrashFolderAnswersEmptyAndCreatesNothing) {
  EXPECT_EQ(list_ok(), Json::array());
  EXPECT_FALSE(exists(".trash"));
  // A trash holding nothing that qualifies is just as empty.
  put(".trash/loose.txt", "x");
  // This time the trash folder exists, so the empty answer comes from passing over its content and
  // not from the folder being absent.
  EXPECT_EQ(list_ok(), Json::array());
}

// These tests need files in place but no connected storage, so they build on FixtureTest with
// false instead of on StorageTest.
class TrashListUnconnectedTest : public testing::FixtureTest<testing::StorageFixture> {
 protected:
  TrashListUnconnectedTest() : FixtureTest(false) {}
};

// The bundle on disk could be listed if the storage were connected, as a missing date does not
// exclude it. The reply must still be the error, so that a page can tell a lost storage from an
// empty trash.
TEST_F(TrashListUnconnectedTest, WithoutConnectedStorageAnswersTheStorageErrorNotAnEmptyList) {
  put(".trash/20240101-000000_x/x.md", testing::memo_bytes({"x"}));
  put(".trash/20240101-000000_x/restore.json", record("memo", "x.md", ""));
  auto reply = call("list_trash");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, testing::app_error("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다", "연결된 저장소가 없습니다"));
}

TEST(RestoreRecord, ParsesWhatTheRecordMayHoldAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    bool readable;
  };
  // "type" and "emptied" are required, the other keys may be absent, and unknown keys are passed
  // over. A key that is present must have the right type: null is accepted for "cleanedAt" but not
  // for "originalPath". White space around the object is allowed, while further text behind it, a
  // byte order mark before it, an array or a repeated key makes the whole record unreadable.
  const std::vector<Case> cases = {
      {"{\n  \"type\": \"memo\",\n  \"originalPath\": \"a/b.md\",\n  \"deletedAt\": \"2024-05-01T09:05:07+09:00\",\n"
       "  \"emptied\": false\n}",
       true},
      {R"( {"type":"images","emptied":true,"cleanedAt":null} )", true},
      {R"({"type":"folder","emptied":false,"unknown":[1,2]})", true},
      {R"({"type":"memo"})", false},
      {R"({"emptied":false})", false},
      {R"({"type":"note","emptied":false})", false},
      {R"({"type":"memo","emptied":"false"})", false},
      {R"({"type":"memo","emptied":false,"originalPath":null})", false},
      {R"({"type":"memo","emptied":false,"deletedAt":5})", false},
      {R"({"type":"memo","emptied":false,"cleanedAt":1})", false},
      {R"({"type":"memo","type":"memo","emptied":false})", false},
      {R"(["memo","",  "", false])", false},
      {R"({"type":"memo","emptied":false} x)", false},
      {"\xEF\xBB\xBF{\"type\":\"memo\",\"emptied\":false}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The bytes are printed on failure because the rows carry no title of their own.
    EXPECT_EQ(trash::parse_restore_info(c.bytes).has_value(), c.readable) << c.bytes;
  }

  // An absent "originalPath" and "deletedAt" become empty strings and do not make the parse fail,
  // so code that uses the result has to check for empty text.
  auto images = trash::parse_restore_info(R"({"type":"images","emptied":true,"cleanedAt":"2024-05-01T09:05:07+09:00"})");
  ASSERT_TRUE(images);
  EXPECT_EQ(*images, (trash::RestoreInfo{BundleKind::Images, "", "", true, "2024-05-01T09:05:07+09:00"}));
  auto null_clean = trash::parse_restore_info(R"({"type":"images","emptied":true,"cleanedAt":null})");
  ASSERT_TRUE(null_clean);
  // A null "cleanedAt" is readable and leaves the optional without a value, unlike the date above,
  // which is kept as it was written.
  EXPECT_FALSE(null_clean->cleaned_at.has_value());
}

// The record may have been edited by hand: the item keeps its name, but a
// path that names no visible place of the storage is not trusted to lead
// anywhere.
TEST(RestoreRecord, ItemNameAndPlaceComeFromTheLastSegmentOnly) {
  // The columns are the expected results of original_item_name and original_place for one original
  // path. An unusual path loses its trust and its parent, but not its name, so the item can still
  // be identified.
  struct Case {
    const char* original;
    std::optional<std::string> name;
    // A path with "..", ".", an empty segment or a leading slash shrinks to the bare name here.
    // One through a dot-named folder stays whole, as ".trash/x.md" does, although it is not
    // trusted either.
    std::string link_base;                 // the path links are rebased from
    std::optional<std::string> parent;
    // No parent has two meanings that this flag separates: "c.md" lay at the top of the storage
    // and is trusted, while "../../outside.md" has no place that may be used.
    bool trusted;
  };
  // In "a/folder/" the closing slash is dropped before the path is split, which gives the name
  // "folder", the path "a/folder" and the parent "a". A backslash does not split anything, so
  // "a\folder\" is one name at the top of the storage.
  const Case cases[] = {
      {"a/b/c.md", "c.md", "a/b/c.md", "a/b", true},
      {"a/folder/", "folder", "a/folder", "a", true},
      // "\" and ":" are characters of a name, as in every storage path.
      {"a\\folder\\", "a\\folder\\", "a\\folder\\", std::nullopt, true},
      {"x:y.md", "x:y.md", "x:y.md", std::nullopt, true},
      {"f:x/a\\..", "a\\..", "f:x/a\\..", "f:x", true},
      {"c.md", "c.md", "c.md", std::nullopt, true},
      {"../../outside.md", "outside.md", "outside.md", std::nullopt, false},
      {"a/../../x.md", "x.md", "x.md", std::nullopt, false},
      {"a/./x.md", "x.md", "x.md", std::nullopt, false},
      {"/etc/x.md", "x.md", "x.md", std::nullopt, false},
      {"C:/Users/me/x.md", "x.md", "C:/Users/me/x.md", "C:/Users/me", true},  // a folder "C:"
      {"C:\\x", "C:\\x", "C:\\x", std::nullopt, true},
      {"a//b.md", "b.md", "b.md", std::nullopt, false},
      {".trash/x.md", "x.md", ".trash/x.md", std::nullopt, false},
      {".hidden/sub/x.md", "x.md", ".hidden/sub/x.md", std::nullopt, false},
      {"a/.assets/x.md", "x.md", "a/.assets/x.md", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    EXPECT_EQ(trash::original_item_name(c.original), c.name);
    auto place = trash::original_place(c.original);
    // The place is dereferenced in the next lines, so a missing one has to end the test here.
    ASSERT_TRUE(place);
    // The expected name is dereferenced without a check, so every row of the table must have one.
    // Paths that yield no name belong in the loop below.
    EXPECT_EQ(place->name, *c.name);
    EXPECT_EQ(place->path, c.link_base);
    EXPECT_EQ(place->parent, c.parent);
    EXPECT_EQ(place->trusted, c.trusted);
  }
  // The last segment decides here: when it is missing, dot-named, or made of dots and spaces,
  // there is nothing to look for in the bundle. Both functions must agree on this, since a place
  // without an item name would be of no use.
  for (const char* unusable : {"", "a/.hidden", "a/..", "a/.", "a/ . ", "/", "a/\\/.."}) {
    EXPECT_EQ(trash::original_item_name(unusable), std::nullopt) << unusable;
    EXPECT_EQ(trash::original_place(unusable), std::nullopt) << unusable;
  }
}

// Two refusals are kept apart. A text that does not have the form of an entry is an invalid path;
// a well-formed entry with no bundle folder behind it is reported as not found. Both errors carry
// the entry as it was given.
TEST_F(TrashListTest, EntryTextsResolveOnlyToBundlesOfTheTrash) {
  const auto storage = connected_storage();
  // The bundle "x" really exists, so near misses such as ".TRASH/x" or "/.trash/x" have to fail
  // because of their spelling and not for want of a folder.
  put(".trash/x/restore.json", record("memo", "x.md", ""));
  // ".trash\x" is one name, no entry of the trash.
  for (std::string entry :
       {".trash", ".trash/", "trash/x", ".trash/a/b", ".trash/.x", ".TRASH/x", "", "/.trash/x", ".trash\\x"}) {
    // The trace names the entry in every message, which matters most for the empty one.
    SCOPED_TRACE(entry);
    auto resolved = trash::resolve_trash_bundle(storage.folder, root, entry);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(trash::trash_error_to_app_error(resolved.error()),
              path_error_to_app_error(PathError::invalid(entry)));
  }
  for (std::string entry : {".trash/x", ".trash/x/"}) {
    auto resolved = trash::resolve_trash_bundle(storage.folder, root, entry);
    ASSERT_TRUE(resolved) << entry;
    // equivalent() compares the file system objects and not the path texts, so the resolved path
    // may be spelled differently. One closing slash is accepted.
    EXPECT_TRUE(std::filesystem::equivalent(*resolved, root / ".trash/x")) << entry;
  }
  // A plain file under a well-formed entry answers just like a missing one, because a bundle has
  // to be a folder.
  put(".trash/file", "x");
  for (std::string entry : {".trash/missing", ".trash/file"}) {
    auto resolved = trash::resolve_trash_bundle(storage.folder, root, entry);
    ASSERT_FALSE(resolved) << entry;
    EXPECT_EQ(app_error_to_json(trash::trash_error_to_app_error(resolved.error())),
              testing::trash_not_found_error(entry));
  }
}


// Both records are sound, and each link leads to something of the right kind inside the storage: a
// memo for the memo record, a folder for the folder record. Being a link is thus the one thing
// wrong with the items. A check that followed links would list both bundles.
TEST_F(TrashListTest, LeavesOutBundlesWhoseItemIsALink) {
  memo_bundle("20240101-000000_good", "good.md", "2024-01-01T00:00:00+00:00");
  put("elsewhere/real.md", testing::memo_bytes({"x"}));
  put(".trash/20240102-000000_m/restore.json", record("memo", "m.md", "2024-01-02T00:00:00+00:00"));
  std::filesystem::create_symlink(root / "elsewhere/real.md", root / ".trash/20240102-000000_m/m.md");
  put(".trash/20240103-000000_f/restore.json", record("folder", "f", "2024-01-03T00:00:00+00:00"));
  std::filesystem::create_directory_symlink(root / "elsewhere", root / ".trash/20240103-000000_f/f");
  EXPECT_EQ(entries_of(list_ok()), std::vector<std::string>{".trash/20240101-000000_good"});
}

// The two commands return their replies unchecked, since the tests look at refusals as well as at
// answers.
class TrashReadTest : public TrashListTest {
 protected:
  testing::CommandReply read_memo(const std::string& entry) { return call("read_trash_memo", {{"entry", entry}}); }
  testing::CommandReply search(const std::string& query) { return call("search_trash", {{"query", query}}); }
  static Json not_found(const std::string& entry) { return testing::trash_not_found_error(entry); }
};

// The bundle folder's name gives no file ending, so the name "Notes.MD" has to come from the
// record's original path, with the case of its ending intact. The answer is an array of lines in
// which the blank line remains as an empty string.
TEST_F(TrashReadTest, ReadsTheMemoTheBundleHoldsUnderItsOwnName) {
  put(".trash/20240501-090507_Notes/Notes.MD", testing::memo_bytes({"# Notes", "", "body"}));
  put(".trash/20240501-090507_Notes/restore.json", record("memo", "a/Notes.MD", "2024-05-01T09:05:07+09:00"));
  auto reply = read_memo(".trash/20240501-090507_Notes");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), R"(["# Notes","","body"])");
}

TEST_F(TrashReadTest, AnswersTheTrashErrors) {
  // This bundle is sound and readable, so the backslash spelling of its entry below fails through
  // the spelling and not because the bundle is missing.
  memo_bundle("20240501-090507_m", "m.md", "2024-05-01T09:05:07+09:00");
  put(".trash/20240501-090508_f/f/a.md", testing::memo_bytes({"a"}));
  put(".trash/20240501-090508_f/restore.json", record("folder", "f", "2024-05-01T09:05:08+09:00"));
  // The record and the name of this bundle are in order and just the content resists: the expected
  // error says that none of the encodings tried could read these bytes.
  put(".trash/20240501-090509_bad/bad.md", std::string("\x81\x20\xff\xfe\x80", 5));
  put(".trash/20240501-090509_bad/restore.json", record("memo", "bad.md", "2024-05-01T09:05:09+09:00"));
  const Json invalid = testing::invalid_path_error(".trash/a/b");
  struct Case {
    std::string entry;
    Json error;
  };
  // A folder bundle exists and is listed, yet reading it as a memo answers not found. Asking for
  // the wrong kind therefore looks the same to the caller as asking for a bundle that is gone.
  const std::vector<Case> cases = {
      {".trash/20240501-090508_f", not_found(".trash/20240501-090508_f")},  // a folder bundle
      {".trash\\20240501-090507_m", testing::invalid_path_error(".trash\\20240501-090507_m")},  // one name
      {".trash/missing", not_found(".trash/missing")},
      {".trash/a/b", invalid},
      {".trash/20240501-090509_bad",
       testing::app_error("UNREADABLE_FORMAT", "이 메모는 읽을 수 없는 형식입니다",
                          "UTF-8·UTF-16·시스템 코드 페이지로 읽지 못함")},
  };
  for (const auto& c : cases) {
    auto reply = read_memo(c.entry);
    EXPECT_FALSE(reply.ok) << c.entry;
    EXPECT_EQ(reply.value, c.error) << c.entry;
  }
}

TEST_F(TrashReadTest, SearchFindsNamesTextsAndFolderContentsInListOrder) {
  // The memo written by this helper contains just "# t", so a search for "notes" can find this
  // bundle by its name alone.
  memo_bundle("20240501-000000_Notes", "Notes.md", "2024-05-01T00:00:00+09:00");
  // The second line matches "notes" in the text, while "zebra" stands solely in the image line,
  // which the search has to pass over.
  put(".trash/20240502-000000_plain/plain.md", testing::memo_bytes({"# plain", "about notes here", "![zebra](z.png)"}));
  put(".trash/20240502-000000_plain/restore.json", record("memo", "plain.md", "2024-05-02T00:00:00+09:00"));
  put(".trash/20240503-000000_work/work/Archive/x.md", testing::memo_bytes({"kiwi"}));
  put(".trash/20240503-000000_work/work/.hidden/y.md", testing::memo_bytes({"mango"}));
  put(".trash/20240503-000000_work/restore.json", record("folder", "work", "2024-05-03T00:00:00+09:00"));
  put("outside/secret.md", testing::memo_bytes({"papaya"}));
  // The link leads to a folder inside the storage but outside the trash. Entering it would report
  // a living memo as deleted content.
  std::filesystem::create_directory_symlink(root / "outside", root / ".trash/20240503-000000_work/work/portal");

  struct Case {
    std::string query;
    std::vector<std::string> found;
  };
  // Queries are trimmed and compared without regard to case: "  archive " finds the folder
  // "Archive". "NOTES" matches one bundle by text and one by name, and the answer keeps the list's
  // order, so the deletion of 2 May precedes that of 1 May.
  const std::vector<Case> cases = {
      {"NOTES", {".trash/20240502-000000_plain", ".trash/20240501-000000_Notes"}},
      {"  archive ", {".trash/20240503-000000_work"}},  // a sub-folder's name
      {"KIWI", {".trash/20240503-000000_work"}},
      {"zebra", {}},   // only in an image line
      {"mango", {}},   // under a dot-named folder
      {"papaya", {}},  // behind a link
      {" \t", {}},
  };
  for (const auto& c : cases) {
    auto reply = search(c.query);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, Json(c.found)) << c.query;
  }
}

TEST_F(TrashReadTest, EmptyQueryDoesNotReadTheTrash) {
  // A trash folder that cannot be opened (a link to itself) fails a search...
  std::filesystem::create_symlink(".trash", root / ".trash");
  // This failure is the control for the query below. It proves that a search which does open this
  // trash folder cannot succeed.
  auto failing = search("x");
  EXPECT_FALSE(failing.ok);
  EXPECT_EQ(failing.value.at("code"), "IO") << failing.value.dump();
  // ...but a query of white space alone never looks at it.
  auto empty = search(" \u3000 ");
  // U+3000, the ideographic space, has to be trimmed like an ordinary one. Success here means that
  // the empty query was recognised before the trash was opened.
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.value, Json::array());
}

// A trash folder that is a link to a folder outside the storage holds none
// of its bundles: what lies there is neither listed, read, searched nor
// taken back, and every command says the path leads out.
TEST_F(TrashReadTest, ATrashFolderLeadingOutOfTheStorageIsNotRead) {
  const std::filesystem::path outside = place("outside-trash");
  // The bundle is complete and would be listed, read, found and restored if it lay in a real trash
  // folder, so the refusals below have to come from where the link leads.
  testing::write_bytes(outside / "20240501-090507_secret/secret.md", testing::memo_bytes({"# secret", "SECRET-TEXT"}));
  testing::write_bytes(outside / "20240501-090507_secret/restore.json",
                       record("memo", "secret.md", "2024-05-01T09:05:07+09:00"));
  // Taken before the commands run, so that the comparison at the end shows whether any of them,
  // above all the restore, changed something in the outside folder.
  const auto before = testing::tree_snapshot(outside);
  std::filesystem::create_directory_symlink(outside, root / ".trash");
  // The arguments are chosen to succeed if the link were followed: the entry names the bundle that
  // lies there, and the lower-case query matches its text.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"list_trash", Json::object()},
           {"read_trash_memo", {{"entry", ".trash/20240501-090507_secret"}}},
           {"search_trash", {{"query", "secret-text"}}},
           {"restore_from_trash", {{"entry", ".trash/20240501-090507_secret"}}}}) {
    SCOPED_TRACE(command);
    auto reply = call(command, args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value.value("code", ""), "OUTSIDE_STORAGE") << reply.value.dump();
    // Even a refusal must not carry the outside content, for instance in its error detail.
    EXPECT_EQ(reply.value.dump().find("SECRET-TEXT"), std::string::npos) << reply.value.dump();
  }
  // The record names "secret.md" at the top of the storage, so this is where a restore would have
  // put the memo.
  EXPECT_FALSE(exists("secret.md"));
  EXPECT_EQ(testing::tree_snapshot(outside), before);
}

class TrashReadUnconnectedTest : public testing::FixtureTest<testing::StorageFixture> {
 protected:
  TrashReadUnconnectedTest() : FixtureTest(false) {}
};

// No ".trash/x" is created, yet the answer is the storage error and not the one for a missing
// bundle. The connection is therefore checked before the entry is looked up.
TEST_F(TrashReadUnconnectedTest, ReadingAndSearchingNeedAConnectedStorage) {
  const Json missing = testing::app_error("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다", "연결된 저장소가 없습니다");
  EXPECT_EQ(call("read_trash_memo", {{"entry", ".trash/x"}}).value, missing);
  EXPECT_EQ(call("search_trash", {{"query", "x"}}).value, missing);
}

}  // namespace
}  // namespace vellox
