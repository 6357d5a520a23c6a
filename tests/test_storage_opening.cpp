// Opening a folder as the storage, through the commands as a page calls
// them, on real folders: the argument check, empty and foreign folders,
// creation, copies and moved storages, lost markers, storages inside and
// below other storages, and storages found again on another volume.
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/volumes.h"
#include "storage/config.h"
#include "storage/marker.h"
#include "storage/opening.h"
#include "support/scoped_env.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

using Reply = testing::CommandReply;
using testing::make_storage;
using testing::marker_bytes;
using testing::recent_entry_of;
using testing::ScopedEnv;
using testing::tree_snapshot;

// Each test works on one configuration that lives across its openings, so the order of the
// opened() calls decides which entry is current and how the recent list is sorted. Tests check the
// reply, the marker bytes on disk and the configuration separately, because an opening has to
// leave all three in agreement.
class StorageOpening : public testing::AppTest {
 protected:
  // The path goes out as its native text, unnormalised, so a trailing slash or a link name reaches
  // the command exactly as the test wrote it.
  Reply open(const fs::path& path, bool create = false) {
    return call("open_storage", Json{{"path", path.native()}, {"createIfEmpty", create}});
  }

  // An opening that must succeed with the kind opened.
  Json opened(const fs::path& path, bool create = false) {
    // EXPECT is used because ASSERT needs a function returning void. After a failure the test
    // therefore runs on with whatever reply came back, and the default in value("kind", "") keeps
    // a reply without a kind from throwing here.
    Reply r = open(path, create);
    EXPECT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value.value("kind", ""), "opened") << r.value.dump();
    return r.value;
  }

  // Returned by value, so a list kept by a test does not change when a later opening rewrites the
  // configuration.
  std::vector<storage::RecentStorage> recent() const { return config().recent_storages; }
};

// Used with regex_match, which must cover the whole string: exactly 32 lowercase hex digits.
// Fixture ids such as "shared-id" cannot match, so a match also proves that an id was newly issued
// and not carried over.
const std::regex kFreshId("[0-9a-f]{32}");

// ---- the argument

TEST_F(StorageOpening, RelativePathsAreRefusedBeforeAnythingIsTouched) {
  const fs::path cwd = fs::current_path();
  // With the home folder as working directory, a path like "Memos" that was resolved after all
  // would land inside the tree being compared, and the snapshot would show it.
  fs::current_path(dirs.home());
  const auto before = tree_snapshot(dirs.home());
  for (const std::string text : {"Memos", "./Memos", "../Memos", "", "~/Memos", "Memos/"}) {
    for (bool create : {false, true}) {
      Reply r = call("open_storage", Json{{"path", text}, {"createIfEmpty", create}});
      ASSERT_FALSE(r.ok) << text;
      // The reason stands only in the detail, with the refused text appended; the message stays
      // the general one. Refusals for nested storages differ: there both fields carry the same
      // sentence.
      EXPECT_EQ(r.value, (Json{{"code", "INVALID_INPUT"},
                               {"detail", "절대 경로가 아닙니다: " + text},
                               {"message", "알 수 없는 오류가 발생했습니다"}}))
          << text;
    }
  }
  // Not even the default configuration was written.
  EXPECT_EQ(tree_snapshot(dirs.home()), before);
  fs::current_path(cwd);
}

// ---- folders that are not storages yet

TEST_F(StorageOpening, FoldersWithoutMemosAreJudgedByWhatElseTheyHold) {
  // The files and folders are laid out below a fresh folder named after the case, and kind is the
  // whole answer expected for it. These replies count as ok: nothing was opened, but nothing
  // failed either.
  struct Case {
    const char* name;
    std::vector<std::string> files;    // relative paths of files to create
    std::vector<std::string> folders;  // relative paths of folders to create
    const char* kind;
  };
  // Leftover names are matched in any letter case, while a dot entry is enough to make a folder
  // non-empty. "a/b/c/d/deep.md" lies four folders down and is no longer seen as a memo; the
  // lost-marker test has the counterpart, "a/b/c/MEMO.MD" at three, which is.
  const Case cases[] = {
      {"nothing", {}, {}, "empty"},
      {"system-leftovers", {"Thumbs.db", "desktop.ini"}, {}, "empty"},
      {"leftovers-in-other-case", {"THUMBS.DB", "Desktop.INI"}, {}, "empty"},
      {"dot-folder", {}, {".hidden"}, "otherFiles"},
      {"dot-file", {".profile"}, {}, "otherFiles"},
      {"a-text-file", {"notes.txt"}, {}, "otherFiles"},
      {"a-plain-folder", {}, {"photos"}, "otherFiles"},
      {"a-memo-too-deep", {"a/b/c/d/deep.md"}, {}, "otherFiles"},
      {"a-memo-in-a-dot-folder", {".old/memo.md"}, {}, "otherFiles"},
  };
  // A configuration that already names a storage: none of these may change it.
  const fs::path known = place("known");
  make_storage(known, "known-storage");
  opened(known);
  // Raw bytes are compared, not parsed values, so even a rewrite with the same content but another
  // layout would be noticed.
  const std::string config_before = testing::read_bytes(config_file());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = place(std::string("cases/") + c.name);
    for (const auto& f : c.files) testing::write_bytes(folder / f, "x");
    for (const auto& d : c.folders) fs::create_directories(folder / d);
    const auto before = tree_snapshot(folder);

    Reply r = open(folder);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, (Json{{"kind", c.kind}}));
    EXPECT_EQ(r.value.dump(), std::string("{\"kind\":\"") + c.kind + "\"}");
    EXPECT_EQ(tree_snapshot(folder), before);  // no marker, no probe left behind
    EXPECT_EQ(testing::read_bytes(config_file()), config_before);
  }
}

// Creation goes by the same judgement of emptiness as the plain question: a folder with only
// Thumbs.db in it still becomes a storage. The id is taken from the reply and then looked for in
// the marker and the recent entry, which ties the three together.
TEST_F(StorageOpening, CreateIfEmptyIssuesAFreshIdAndRecordsTheStorage) {
  const fs::path folder = place("new");
  testing::write_bytes(folder / "Thumbs.db", "x");
  const Json reply = opened(folder, /*create=*/true);

  const std::string id = reply.at("id");
  EXPECT_TRUE(std::regex_match(id, kFreshId)) << id;
  // Comparing the dumped text fixes the key order as well, and shows that relocatedFrom and
  // duplicateOf are sent as null and not left out.
  EXPECT_EQ(reply.dump(), "{\"kind\":\"opened\",\"path\":\"" + folder.native() + "\",\"id\":\"" + id +
                              "\",\"regenerated\":false,\"recovered\":false,\"relocatedFrom\":null,"
                              "\"duplicateOf\":null}");
  EXPECT_EQ(testing::read_bytes(folder / ".vellox-storage"), marker_bytes(id));

  const auto c = config();
  EXPECT_EQ(c.current_storage, folder);
  ASSERT_EQ(c.recent_storages.size(), 1u);
  EXPECT_EQ(c.recent_storages[0], testing::recent_entry_of(folder, id));

  // A folder with other entries is never made a storage, asked or not.
  const fs::path busy = place("busy");
  testing::write_bytes(busy / "report.pdf", "x");
  Reply r = open(busy, /*create=*/true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, (Json{{"kind", "otherFiles"}}));
  EXPECT_FALSE(fs::exists(busy / ".vellox-storage"));
  EXPECT_EQ(config().current_storage, folder);
}

// ---- folders that are storages, or were

TEST_F(StorageOpening, AStorageOpensWithItsIdAndBecomesTheFirstRecentEntry) {
  const fs::path a = place("a"), b = place("b");
  make_storage(a, "storage-a");
  make_storage(b, "storage-b");
  opened(a);
  const Json reply = opened(b);
  EXPECT_EQ(reply, (Json{{"kind", "opened"}, {"path", b.native()}, {"id", "storage-b"}, {"regenerated", false},
                         {"recovered", false}, {"relocatedFrom", nullptr}, {"duplicateOf", nullptr}}));
  // The latest opening comes first: a was opened, then b, so b leads and a moves down to second
  // place.
  EXPECT_EQ(recent(), (std::vector{recent_entry_of(b, "storage-b"), recent_entry_of(a, "storage-a")}));
  EXPECT_EQ(config().current_storage, b);
}

// The two spellings name one folder but are unequal as fs::path values, so comparing them as they
// stand would give a second entry or treat the folder as a copy of itself. The entry is replaced
// and takes the spelling used last.
TEST_F(StorageOpening, ReopeningWithATrailingSlashKeepsOneEntry) {
  const fs::path a = place("a"), b = place("b");
  make_storage(a, "storage-a");
  make_storage(b, "storage-b");
  opened(a);
  opened(b);
  const fs::path a_slash = a.native() + "/";
  const Json reply = opened(a_slash);
  EXPECT_EQ(reply.at("path"), a_slash.native());
  EXPECT_EQ(reply.at("id"), "storage-a");
  EXPECT_EQ(reply.at("duplicateOf"), nullptr);
  EXPECT_EQ(recent(), (std::vector{recent_entry_of(a_slash, "storage-a"), recent_entry_of(b, "storage-b")}));
  EXPECT_EQ(testing::read_bytes(a / ".vellox-storage"), marker_bytes("storage-a"));

  // Another letter case is another folder here.
  const fs::path upper = place("A");
  make_storage(upper, "storage-upper");
  opened(upper);
  EXPECT_EQ(recent().size(), 3u);
}

TEST_F(StorageOpening, AStorageCountsAtMostFiveRecentEntries) {
  for (int i = 0; i < 7; ++i) {
    const fs::path f = place("s" + std::to_string(i));
    make_storage(f, "storage-" + std::to_string(i));
    opened(f);
  }
  // Seven openings, s0 to s6, with the newest in front: the list keeps 6, 5, 4, 3, 2, and the two
  // oldest have dropped off the end.
  const auto list = recent();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list.front().id, "storage-6");
  EXPECT_EQ(list.back().id, "storage-2");
}

// The id for a missing marker comes from one of two sources. If the recent list knows the path,
// its id is written back; otherwise memo content in the folder justifies a fresh one. Both report
// regenerated as true, so only the id tells them apart.
TEST_F(StorageOpening, ALostMarkerIsWrittenAgain) {
  // Known from the recent list: the same id comes back.
  const fs::path known = place("known");
  make_storage(known, "remembered-id");
  opened(known);
  fs::remove(known / ".vellox-storage");
  testing::write_bytes(known / "memo.md", "x");
  Json reply = opened(known);
  EXPECT_EQ(reply.at("id"), "remembered-id");
  EXPECT_EQ(reply.at("regenerated"), true);
  EXPECT_EQ(testing::read_bytes(known / ".vellox-storage"), marker_bytes("remembered-id"));

  // A broken marker counts as none.
  testing::write_bytes(known / ".vellox-storage", "{\"storageId\": \"bad id\", \"formatVersion\": 1}");
  reply = opened(known);
  EXPECT_EQ(reply.at("id"), "remembered-id");
  EXPECT_EQ(reply.at("regenerated"), true);

  // Unknown, but holding memo content: a fresh id.
  struct Case {
    const char* name;
    const char* content;
  };
  // Each case is just inside what counts as memo content: a memo at the top, one three folders
  // down with its extension in capitals, and an image under .assets. The last counts although
  // .assets is a dot folder, whereas a memo in ".old" does not.
  for (const Case c : {Case{"memo-at-top", "memo.md"}, Case{"memo-three-down", "a/b/c/MEMO.MD"},
                       Case{"images-only", ".assets/0123456789abcdef.png"}}) {
    SCOPED_TRACE(c.name);
    const fs::path folder = place(std::string("unknown/") + c.name);
    testing::write_bytes(folder / c.content, "x");
    reply = opened(folder);
    const std::string id = reply.at("id");
    EXPECT_TRUE(std::regex_match(id, kFreshId)) << id;
    EXPECT_EQ(reply.at("regenerated"), true);
    EXPECT_EQ(testing::read_bytes(folder / ".vellox-storage"), marker_bytes(id));
  }
}

// Two folders now carry the same id, and the recorded one still exists with its marker, so the
// newcomer has to give way. Its marker is rewritten with a fresh id, and duplicateOf names the
// folder that keeps the old one.
TEST_F(StorageOpening, ACopyTakesANewIdWhileTheOriginalStillHoldsIt) {
  const fs::path original = place("original");
  make_storage(original, "shared-id");
  testing::write_bytes(original / "memo.md", "x");
  opened(original);

  const fs::path copy = dirs.home() / "copy";
  // The recursive copy takes the marker along, which is what makes both folders claim "shared-id".
  fs::copy(original, copy, fs::copy_options::recursive);
  const Json reply = opened(copy);
  const std::string id = reply.at("id");
  EXPECT_NE(id, "shared-id");
  EXPECT_TRUE(std::regex_match(id, kFreshId)) << id;
  EXPECT_EQ(reply.at("duplicateOf"), original.native());
  // The copy did have a marker, so its new id is not reported as a regeneration; that flag stands
  // for a marker that was lost or unusable.
  EXPECT_EQ(reply.at("regenerated"), false);
  EXPECT_EQ(testing::read_bytes(copy / ".vellox-storage"), marker_bytes(id));
  EXPECT_EQ(recent(), (std::vector{recent_entry_of(copy, id), recent_entry_of(original, "shared-id")}));

  // The original stays as it was.
  const Json again = opened(original);
  EXPECT_EQ(again.at("id"), "shared-id");
  EXPECT_EQ(again.at("duplicateOf"), nullptr);
  EXPECT_EQ(testing::read_bytes(original / ".vellox-storage"), marker_bytes("shared-id"));
}

// The recorded path and the link differ as text, yet both lead to the same marker file. Taking the
// link for a copy would write a new id through it and so change the real storage.
TEST_F(StorageOpening, TheSameFolderThroughALinkIsNoCopy) {
  const fs::path real = place("real");
  make_storage(real, "linked-id");
  opened(real);
  const fs::path link = dirs.home() / "link";
  fs::create_directory_symlink(real, link);
  const Json reply = opened(link);
  EXPECT_EQ(reply.at("id"), "linked-id");
  EXPECT_EQ(reply.at("duplicateOf"), nullptr);
  EXPECT_EQ(testing::read_bytes(real / ".vellox-storage"), marker_bytes("linked-id"));
}

// What separates a move from a copy is whether the recorded place still holds the id. After the
// rename it does not, so the id is kept and the old entry gives way to the new path instead of
// staying beside it.
TEST_F(StorageOpening, AStorageMovedAwayKeepsItsIdAndForgetsTheOldPlace) {
  const fs::path before = place("before");
  make_storage(before, "moving-id");
  opened(before);
  const fs::path other = place("other");
  make_storage(other, "other-id");
  // Opening a second storage pushes "moving-id" to second place, so the final check also shows
  // that the moved one returns to the front.
  opened(other);

  const fs::path after = dirs.home() / "after";
  fs::rename(before, after);
  const Json reply = opened(after);
  EXPECT_EQ(reply.at("id"), "moving-id");
  EXPECT_EQ(reply.at("duplicateOf"), nullptr);
  EXPECT_EQ(recent(), (std::vector{recent_entry_of(after, "moving-id"), recent_entry_of(other, "other-id")}));
}

// ---- storages inside storages

TEST_F(StorageOpening, AFolderInsideAStorageIsRefused) {
  const fs::path outer = place("outer");
  make_storage(outer, "outer-id");
  opened(outer);
  const std::string config_before = testing::read_bytes(config_file());
  const fs::path link = dirs.home() / "shortcut";
  // A symbolic link may be made before its target exists; outer/sub only appears when the list of
  // the loop below is built. The link's own path lies outside the outer storage, so the refusal
  // must come from where it leads.
  fs::create_directory_symlink(outer / "sub", link);

  for (const fs::path& inner : {place("outer/sub"), place("outer/sub/deeper/still"), link}) {
    SCOPED_TRACE(inner.native());
    const auto before = tree_snapshot(outer);
    for (bool create : {false, true}) {
      Reply r = open(inner, create);
      ASSERT_FALSE(r.ok);
      const std::string text = "다른 저장소(" + outer.native() + ") 안의 폴더입니다";
      EXPECT_EQ(r.value, (Json{{"code", "INVALID_INPUT"}, {"detail", text}, {"message", text}}));
    }
    EXPECT_EQ(tree_snapshot(outer), before);
    EXPECT_EQ(testing::read_bytes(config_file()), config_before);
  }
}

TEST_F(StorageOpening, AFolderHoldingAStorageBelowIsRefusedAndNoMarkerWritten) {
  // A folder can claim to be a storage through its own memo, through memos inside the inner
  // storage, or through its entry in the recent list. None of these may outweigh the storage found
  // below it.
  struct Case {
    const char* name;
    const char* inner;         // where the other storage lies, below the folder
    const char* folder_memo;   // a memo of the folder itself, or none
    bool remembered;           // the folder was a storage whose marker was lost
  };
  const Case cases[] = {
      {"one-level-down", "inner", "notes.md", false},
      {"three-levels-down", "a/b/inner", "notes.md", false},
      {"memos-only-inside", "a/inner", nullptr, false},
      {"lost-marker", "inner", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = place(std::string("cases/") + c.name);
    const fs::path inner = folder / c.inner;
    if (c.remembered) {
      make_storage(folder, std::string("was-") + c.name);
      opened(folder);
      // The marker has to go before the inner storage is opened further down; with it in place,
      // inner would itself be refused as a folder inside a storage.
      fs::remove(folder / ".vellox-storage");
    }
    make_storage(inner, std::string("inner-") + c.name);
    testing::write_bytes(inner / "inner.md", "x");
    if (c.folder_memo) testing::write_bytes(folder / c.folder_memo, "x");
    opened(inner);
    const std::string config_before = testing::read_bytes(config_file());
    const auto before = tree_snapshot(folder);

    Reply r = open(folder, /*create=*/true);
    ASSERT_FALSE(r.ok) << r.value.dump();
    const std::string text = "다른 저장소(" + inner.native() + ")가 들어 있는 폴더입니다";
    EXPECT_EQ(r.value, (Json{{"code", "INVALID_INPUT"}, {"detail", text}, {"message", text}}));
    EXPECT_FALSE(fs::exists(folder / ".vellox-storage"));
    EXPECT_EQ(tree_snapshot(folder), before);
    EXPECT_EQ(testing::read_bytes(config_file()), config_before);
    // The inner storage can still be opened.
    EXPECT_EQ(opened(inner).at("id"), std::string("inner-") + c.name);
  }
}

// "a/b/c/too-deep" lies four folders down, one more than the deepest inner storage that causes a
// refusal, "a/b/inner" at three. The folder's own notes.md then leads to an ordinary opening with
// a fresh marker.
TEST_F(StorageOpening, AStorageBelowTheDetectionDepthOrInADotFolderDoesNotStopAnOpening) {
  const fs::path folder = place("parent");
  testing::write_bytes(folder / "notes.md", "x");
  make_storage(folder / "a/b/c/too-deep", "too-deep-id");
  // An interrupted restore keeps the storage's own marker in a dot folder.
  make_storage(folder / ".archive", "archived-id");
  const Json reply = opened(folder);
  EXPECT_EQ(reply.at("regenerated"), true);
  EXPECT_TRUE(fs::exists(folder / ".vellox-storage"));
}

// ---- refusals of the folder itself

TEST_F(StorageOpening, AMissingOrUnwritableFolderIsRefusedWithoutAMarker) {
  Reply missing = open(dirs.home() / "nowhere");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value.at("code"), "NOT_FOUND");

  const fs::path file = dirs.home() / "file.txt";
  testing::write_bytes(file, "x");
  Reply not_folder = open(file, true);
  ASSERT_FALSE(not_folder.ok);
  EXPECT_EQ(not_folder.value, (Json{{"code", "INVALID_INPUT"}, {"detail", "폴더가 아닙니다"},
                                    {"message", "알 수 없는 오류가 발생했습니다"}}));

  // The write probe is the first thing written: a read-only folder stops
  // the opening before any marker, even for a folder full of memos.
  const fs::path folder = place("readonly");
  testing::write_bytes(folder / "memo.md", "x");
  (void)storage::load_config(app_data());  // the default configuration exists beforehand
  // Armed only after the memo and the default configuration are on disk, so that the failure hits
  // a write of the opening itself and not the preparation. It is cleared straight after the call,
  // before the checks go on.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, EROFS});
  Reply r = open(folder, true);
  platform::clear_fault_plan();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.at("code"), "NO_PERMISSION");
  EXPECT_FALSE(fs::exists(folder / ".vellox-storage"));
  EXPECT_FALSE(config().current_storage.has_value());
}

// ---- storages on another volume

class StorageOnVolumes : public StorageOpening {
 protected:
  // The variable takes several base folders separated by a colon. A base is not a volume itself;
  // the folders directly below it are, so media/USB1 is one and media is not.
  StorageOnVolumes()
      : media(place("media")), mnt(place("mnt")),
        bases("VELLOX_VOLUME_BASES", media.native() + ":" + mnt.native()) {}
  // Must stay declared ahead of bases: members are initialised in order of declaration, and the
  // value for bases is built from these two paths.
  fs::path media, mnt;
  ScopedEnv bases;
};

// The asked path no longer exists, so its id is taken from the recent list, and the part below the
// volume, "Notes/Memos", is tried on the other volumes. Both the place and the id have to fit:
// mnt/backup has the right place with the wrong id and is passed over.
TEST_F(StorageOnVolumes, AStorageIsFoundAtTheSamePlaceOnAnotherVolume) {
  const fs::path asked = media / "USB1/Notes/Memos";
  make_storage(asked, "usb-id");
  opened(asked);
  // The drive comes back under another name; a stranger's copy elsewhere
  // with another id does not count.
  make_storage(mnt / "backup/Notes/Memos", "another-id");
  fs::create_directories(media / "USB2");
  // The storage travels from USB1/Notes/Memos over USB2/tmp/Notes/Memos to USB2/Notes/Memos, and
  // USB1 is gone afterwards.
  fs::rename(media / "USB1", media / "USB2/tmp");
  fs::rename(media / "USB2/tmp/Notes", media / "USB2/Notes");
  fs::remove_all(media / "USB2/tmp");
  const fs::path found = media / "USB2/Notes/Memos";

  EXPECT_EQ(storage::find_storage_on_other_drives(asked, "usb-id"), found);
  // Ids are compared exactly, including letter case.
  EXPECT_EQ(storage::find_storage_on_other_drives(asked, "USB-ID"), std::nullopt);
  // USB1 has already been renamed away here, so the volume has to be worked out from the path and
  // cannot depend on the folder being present.
  EXPECT_EQ(platform::volume_of(asked), media / "USB1");
  EXPECT_EQ(platform::volume_of(media / "USB1/"), media / "USB1");
  EXPECT_EQ(platform::volume_of(media), std::nullopt);
  EXPECT_EQ(platform::volume_of(dirs.home() / "Memos"), std::nullopt);

  const Json reply = opened(asked);
  EXPECT_EQ(reply, (Json{{"kind", "opened"}, {"path", found.native()}, {"id", "usb-id"}, {"regenerated", false},
                         {"recovered", false}, {"relocatedFrom", asked.native()}, {"duplicateOf", nullptr}}));
  // One entry only: the found path replaces the asked one, so the next opening starts from the new
  // place.
  EXPECT_EQ(recent(), (std::vector{recent_entry_of(found, "usb-id")}));
  EXPECT_EQ(config().current_storage, found);
}

// The search needs two things, a volume in the asked path and an id remembered for it. Each half
// of the test takes one away while a storage lies ready on a volume, and the answer stays
// NOT_FOUND.
TEST_F(StorageOnVolumes, PathsOffTheVolumesAndUnknownPathsAreNotSearched) {
  // The same storage on a volume, but the path asked for is not on one.
  const fs::path home_storage = place("Memos");
  make_storage(home_storage, "home-id");
  opened(home_storage);
  make_storage(media / "USB1/Memos", "home-id");
  fs::remove_all(home_storage);
  Reply r = open(home_storage);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.at("code"), "NOT_FOUND");

  // On a volume, but never opened: no id to look for.
  make_storage(media / "USB2/Other", "other-id");
  // USB2 holds a storage at the same relative place, but the recent list has no entry for
  // USB3/Other, so a match by place alone is not offered.
  r = open(media / "USB3/Other");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.at("code"), "NOT_FOUND");
}

}  // namespace
}  // namespace vellox
