// The hand-off to the desktop trash: the item is an entry of an open folder,
// and the trash layout (files/, info/, the info text) is written here.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/changes.h"
#include "platform/fs.h"
#include "platform/mounts.h"
#include "platform/time.h"
#include "platform/trash.h"
#include "support/fault_sweep.h"
#include "support/own_mount.h"
#include "support/system_trash.h"
#include "support/temp_dir.h"

namespace vellox::platform {
namespace {

namespace fs = std::filesystem;

// Set while the program's static objects are built, so the trash is chosen before a test body
// runs. The value itself is not read; the call is what matters.
[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

// The GIO error codes a refusal carries (GIOErrorEnum), as desktops report them.
constexpr int kNoSpace = 12;           // G_IO_ERROR_NO_SPACE
// A folder cannot be renamed into its own subtree: rename(2) answers EINVAL, and
// RefusedRenameLeavesNoInfoBehind expects that error to arrive as this code.
constexpr int kInvalidArgument = 13;   // G_IO_ERROR_INVALID_ARGUMENT
// Expected together with Kind::NoTrash, where there is no trash to take the item, as opposed to a
// hand-off that was tried and failed.
constexpr int kNotSupported = 15;      // G_IO_ERROR_NOT_SUPPORTED

// The descriptor is bound to the folder itself and not to its path, so it still reaches the same
// folder after a rename; the tests that swap folders depend on this. A failed open gives a
// UniqueFd that tests false. Links in the path are followed, the last part included.
UniqueFd open_folder(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Names only, dot files included, in a set so that tests can compare without regard to listing
// order. A folder that cannot be opened gives an empty set, just like an empty one, so an "is
// empty" check also passes when the folder was never made.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text. In "a%2" the sign is at 1 and 1 + 2 is not below the
    // size 3, so the sign is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      // The two digits become one byte, not one character: "%EB%A9%94" gives three bytes that
      // together are one UTF-8 character. In "a%20b" the digits at 2 and 3 give 0x20, and the
      // index moves past them to "b".
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The current local time in the form DeletionDate= uses. Each part is padded with zeros to a fixed
// width, so comparing two stamps as strings orders them by time, which ItemArrivesWithItsInfo
// needs.
std::string local_stamp() {
  auto t = to_local_time(now_ms());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t->year, t->month, t->day, t->hour, t->minute,
                t->second);
  return buf;
}

// What an info file says, or why it does not read as one.
struct Info {
  std::string escaped;  // Path= as written
  std::string path;     // Path=, unescaped
  std::string date;     // DeletionDate=
  // Empty when the file reads as an info text. If the frame is missing, the other fields stay
  // empty; if only the escaping is off, they are filled in all the same.
  std::string fault;
};

// Only the characters a URI may hold unescaped, "/" and "%XX" with
// upper-case digits: what each byte becomes is for the tests that spell
// out the expected text.
bool reads_as_escaped(std::string_view text) {
  // Lower-case digits are left out on purpose: "%3A" passes and "%3a" does not.
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return false;
      i += 2;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.!~*'()/").find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

// Takes the text apart by its fixed frame: the header with Path= at the start, DeletionDate= on
// the next line and a newline at the end. A missing part is told through fault and not by a test
// failure here, so the caller's check shows the text.
Info read_info(const fs::path& file) {
  const std::string text = testing::read_bytes(file);
  Info info;
  const std::string head = "[Trash Info]\nPath=";
  // A newline inside a path is written as %0A, so the first match is the real end of the Path=
  // line even for odd item names.
  const auto date_at = text.find("\nDeletionDate=");
  if (!text.starts_with(head) || date_at == std::string::npos || !text.ends_with("\n")) {
    info.fault = "not an info text: " + text;
    return info;
  }
  // For "[Trash Info]\nPath=/a%20b\nDeletionDate=..." the head is 18 bytes and date_at is 24, so 6
  // bytes are taken: "/a%20b".
  info.escaped = text.substr(head.size(), date_at - head.size());
  if (!reads_as_escaped(info.escaped)) info.fault = "Path= not escaped: " + info.escaped;
  info.path = unescape(info.escaped);
  // 14 is the length of "\nDeletionDate=", and the 15th byte taken off is the final newline. With
  // date_at 24 and a text of 58 bytes, the date starts at 38 and has 58 - 24 - 15 = 19 characters.
  info.date = text.substr(date_at + 14, text.size() - date_at - 15);
  return info;
}

// Checks the shape and not the calendar: a "0" in the pattern stands for any digit, and the other
// characters must match exactly. "9999-99-99T99:99:99" would pass.
bool is_stamp(const std::string& s) {
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char want = "0000-00-00T00:00:00"[i];
    if (want == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return false;
  }
  return true;
}

// Fixture for hand-offs into the program's own trash. Each test starts with that trash cleared and
// with an empty work folder of its own, from which the items are handed over.
class HomeTrash : public ::testing::Test {
 public:
  void SetUp() override {
    testing::clear_program_system_trash();
    // Three levels up from the trash, so the work folder lies beside the tree that holds the trash
    // and not inside it. The test's name keeps the work folders of different tests apart.
    work_ = testing::program_system_trash().parent_path().parent_path().parent_path() / "work" /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A run that stopped early may have left files under the same test name; they would upset the
    // exact listings.
    fs::remove_all(work_);
    fs::create_directories(work_);
  }
  fs::path files() const { return testing::program_system_trash() / "files"; }
  fs::path info() const { return testing::program_system_trash() / "info"; }

  // Hands over an entry of a folder through a descriptor, as the callers of send_to_trash_at do.
  // The name is looked up in that open folder; the joined path is what the tests later find in
  // Path=.
  Result<void, TrashError> trash(const fs::path& folder, const std::string& name) {
    UniqueFd fd = open_folder(folder);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(fd) << folder;
    return send_to_trash_at(outside, fd.get(), name, folder / name);
  }

  fs::path work_;
};

// Runs one check over a file, a folder and two links: the item leaves its folder, one entry and
// one info file appear under its name, and the info gives the old path and a time within the call.
TEST_F(HomeTrash, ItemArrivesWithItsInfo) {
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path& trashed, const fs::path& work)> check;
  };
  const Case cases[] = {
      {"a file", "메모 #1 100%?.md", [](const fs::path& p) { testing::write_bytes(p, "내용"); },
       [](const fs::path& t, const fs::path&) { EXPECT_EQ(testing::read_bytes(t), "내용"); }},
      {"a folder with its content as one item", "Vellox_묶음",
       [](const fs::path& p) {
         testing::write_bytes(p / "a.md", "a");
         testing::write_bytes(p / "sub/b.png", "b");
       },
       [this](const fs::path& t, const fs::path&) {
         EXPECT_EQ(testing::read_bytes(t / "a.md"), "a");
         EXPECT_EQ(testing::read_bytes(t / "sub/b.png"), "b");
         // The folder goes as a single item, so the files inside it get no info of their own.
         EXPECT_FALSE(fs::exists(info() / "a.md.trashinfo"));
       }},
      {"a link itself, not what it points to", "link.md",
       [](const fs::path& p) {
         testing::write_bytes(p.parent_path() / "target.md", "target");
         // The link's text is relative, so it resolves beside the link while it is in the work
         // folder. Reading the link back from the trash must give this same text, which shows that
         // the link was moved and not resolved or rewritten.
         fs::create_symlink("target.md", p);
       },
       [](const fs::path& t, const fs::path& work) {
         EXPECT_TRUE(fs::is_symlink(t));
         EXPECT_EQ(fs::read_symlink(t), "target.md");
         EXPECT_EQ(testing::read_bytes(work / "target.md"), "target");
       }},
      {"a dangling link", "dangling", [](const fs::path& p) { fs::create_symlink("/nowhere/at/all", p); },
       [](const fs::path& t, const fs::path&) { EXPECT_TRUE(fs::is_symlink(t)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The listings below are compared as whole sets, so what the previous case sent must be gone
    // first.
    testing::clear_program_system_trash();
    const fs::path item = work_ / c.name;
    c.make(item);
    // Stamps taken on both sides of the call bracket the DeletionDate. Whole seconds are compared,
    // so equal stamps are accepted at either end.
    const std::string before = local_stamp();
    auto sent = trash(work_, c.name);
    const std::string after = local_stamp();
    ASSERT_TRUE(sent.ok()) << sent.error().message;

    // symlink_status looks at the entry itself. A plain exists() follows links and would call a
    // dangling link gone even if it still lay in the folder.
    EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
    EXPECT_EQ(names_in(files()), std::set<std::string>{c.name});
    EXPECT_EQ(names_in(info()), std::set<std::string>{c.name + ".trashinfo"});
    c.check(files() / c.name, work_);
    // this-> is needed because the local variable info is already in scope within its own
    // initializer and hides the method of that name.
    const Info info = read_info(this->info() / (c.name + ".trashinfo"));
    EXPECT_EQ(info.fault, "");
    EXPECT_EQ(info.path, item.string());
    EXPECT_TRUE(is_stamp(info.date)) << info.date;
    EXPECT_LE(before, info.date);
    EXPECT_GE(after, info.date);
  }
}

// Path= as a desktop reads it back to restore the item: the item's path with
// every byte but the unreserved ones and "/" percent-encoded, written out
// here as the desktop expects it.
TEST_F(HomeTrash, InfoHoldsTheItemsPathPercentEncoded) {
  struct Case {
    std::string name;
    std::string escaped;  // of the name, after the folder's own path
  };
  // Escaping works on bytes: "메" is EB A9 94 in UTF-8 and becomes "%EB%A9%94". A percent sign in a
  // name is escaped itself, so "100%.md" becomes "100%25.md" and cannot be taken for an escape
  // when read back. The last row holds the marks that stay as they are.
  const Case cases[] = {
      {"a b.md", "a%20b.md"},
      {"메모.md", "%EB%A9%94%EB%AA%A8.md"},
      {"100%.md", "100%25.md"},
      {"회의: 4월.md", "%ED%9A%8C%EC%9D%98%3A%204%EC%9B%94.md"},
      {"back\\slash", "back%5Cslash"},
      {"a+b=c&d;e,f@g$h#i?j[k]", "a%2Bb%3Dc%26d%3Be%2Cf%40g%24h%23i%3Fj%5Bk%5D"},
      {"\"quoted\" <tag>", "%22quoted%22%20%3Ctag%3E"},
      {"-_.!~*'()", "-_.!~*'()"},
  };
  // The folder's own path needs no escaping, so the whole value is known.
  ASSERT_TRUE(reads_as_escaped(work_.string())) << work_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::clear_program_system_trash();
    testing::write_bytes(work_ / c.name, "x");
    auto sent = trash(work_, c.name);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    const Info info = read_info(this->info() / (c.name + ".trashinfo"));
    EXPECT_EQ(info.fault, "");
    // Compares the text as written and not the unescaped path, because an unescaped comparison
    // would also accept a byte escaped without need.
    EXPECT_EQ(info.escaped, work_.string() + "/" + c.escaped);
  }
}

// A name counts as taken when either files/ or info/ holds it, even if the other half is gone or
// the info is a dangling link. The number goes after the whole name, extension included: x.png,
// x.png.2, x.png.3.
TEST_F(HomeTrash, NameTakenInTheTrashGetsTheNextNumber) {
  struct Case {
    const char* what;
    std::function<void(HomeTrash&)> before;  // what the trash holds already
    std::string expected;                    // the item's name in the trash
  };
  const Case cases[] = {
      {"an empty trash", [](HomeTrash&) {}, "x.png"},
      {"an item of that name",
       [](HomeTrash& t) {
         testing::write_bytes(t.files() / "x.png", "old");
         testing::write_bytes(t.info() / "x.png.trashinfo", "[Trash Info]\nPath=/old/x.png\n");
       },
       "x.png.2"},
      {"two items of that name",
       [](HomeTrash& t) {
         for (const char* n : {"x.png", "x.png.2"}) {
           testing::write_bytes(t.files() / n, "old");
           testing::write_bytes(t.info() / (std::string(n) + ".trashinfo"), "[Trash Info]\n");
         }
       },
       "x.png.3"},
      {"an item whose info is gone", [](HomeTrash& t) { testing::write_bytes(t.files() / "x.png", "old"); },
       "x.png.2"},
      {"an info whose item is gone",
       [](HomeTrash& t) { testing::write_bytes(t.info() / "x.png.trashinfo", "[Trash Info]\n"); }, "x.png.2"},
      {"a link in the info's place",
       [](HomeTrash& t) { fs::create_symlink(t.work_ / "planted", t.info() / "x.png.trashinfo"); }, "x.png.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::clear_program_system_trash();
    c.before(*this);
    // Listed after the case has filled the trash, so that what was there can be taken out of the
    // later listing and the new item alone remains.
    const auto files_before = names_in(files());
    const auto info_before = names_in(info());
    testing::write_bytes(work_ / "x.png", "new");
    auto sent = trash(work_, "x.png");
    ASSERT_TRUE(sent.ok()) << sent.error().message;

    EXPECT_FALSE(fs::exists(work_ / "x.png"));
    EXPECT_EQ(testing::read_bytes(files() / c.expected), "new");
    auto files_now = names_in(files());
    auto info_now = names_in(info());
    // erase returns how many names it removed: 1 proves the earlier entry is still there, 0 would
    // mean that the hand-off removed or renamed it.
    for (const auto& n : files_before) EXPECT_EQ(files_now.erase(n), 1u) << n;
    for (const auto& n : info_before) EXPECT_EQ(info_now.erase(n), 1u) << n;
    EXPECT_EQ(files_now, std::set<std::string>{c.expected});
    EXPECT_EQ(info_now, std::set<std::string>{c.expected + ".trashinfo"});
    EXPECT_EQ(read_info(info() / (c.expected + ".trashinfo")).path, (work_ / "x.png").string());
    // The link in the info's place points to this name, which does not exist. If the hand-off
    // wrote through the link, the file would appear here.
    EXPECT_FALSE(fs::exists(work_ / "planted"));
    // The prepared items all hold "old", so this also catches one that was replaced under an
    // unchanged name.
    for (const auto& n : files_before) EXPECT_EQ(testing::read_bytes(files() / n), "old");
  }
}

// The name in the trash has to leave room for ".trashinfo", while Path= keeps the full name, from
// which the item can be restored. Sending the same name twice shows that the number has to fit as
// well.
TEST_F(HomeTrash, LongNameIsCutInTheTrashAndKeptInItsInfo) {
  std::string name;
  for (int i = 0; i < 85; ++i) name += "메";  // 255 bytes, the longest a name can be
  ASSERT_EQ(name.size(), 255u);
  testing::write_bytes(work_ / name, "long");
  testing::write_bytes(work_ / "other", "");
  ASSERT_TRUE(trash(work_, name).ok());
  // The first hand-off moved the file away, so the same long name is free again in the work
  // folder.
  testing::write_bytes(work_ / name, "again");
  ASSERT_TRUE(trash(work_, name).ok());

  // ".trashinfo" takes 10 of the 255 bytes and leaves 245. At 3 bytes a character 81 fit, which is
  // 243 bytes; an 82nd would need 246.
  const std::string first = name.substr(0, 243);  // 81 whole characters
  // The ".2" takes 2 of the 245 bytes and leaves exactly 243, so the second name keeps the same 81
  // characters as the first.
  const std::string second = name.substr(0, 243) + ".2";
  EXPECT_EQ(names_in(files()), (std::set<std::string>{first, second}));
  EXPECT_EQ(names_in(info()), (std::set<std::string>{first + ".trashinfo", second + ".trashinfo"}));
  EXPECT_EQ(testing::read_bytes(files() / first), "long");
  EXPECT_EQ(testing::read_bytes(files() / second), "again");
  EXPECT_EQ(read_info(info() / (second + ".trashinfo")).path, (work_ / name).string());
}

// Checks the naming rule without a trash: the name is cut so that name, number and ".trashinfo"
// together stay within 255 bytes, and a UTF-8 character is not split by the cut.
TEST(TrashNames, NumberedAndCutWithinTheNameLimit) {
  const std::string ascii(255, 'a');
  std::string korean;
  for (int i = 0; i < 85; ++i) korean += "한";
  struct Case {
    std::string name;
    // Which try this is. The first adds no number, so numbers in names begin at 2.
    unsigned n;
    std::string expected;
  };
  // The room for the name is 245 bytes less the suffix. Try 100 adds ".100", 4 bytes, so 241
  // remain of the ASCII name. Try 10 of the Korean name leaves 242, which holds 80 characters of 3
  // bytes, so it is cut at 240.
  const Case cases[] = {
      {"x.png", 1, "x.png"},
      {"x.png", 2, "x.png.2"},
      {"bundle", 17, "bundle.17"},
      {ascii, 1, std::string(245, 'a')},
      {ascii, 2, std::string(243, 'a') + ".2"},
      {ascii, 100, std::string(241, 'a') + ".100"},
      {korean, 1, korean.substr(0, 243)},
      {korean, 2, korean.substr(0, 243) + ".2"},    // 245 bytes would split a character
      {korean, 10, korean.substr(0, 240) + ".10"},  // 242 likewise
      // Bytes that are no UTF-8 have no characters to keep whole.
      {std::string(255, '\x80'), 1, std::string(245, '\x80')},
      {std::string(255, '\x80'), 2, std::string(243, '\x80') + ".2"},
  };
  for (const auto& c : cases) {
    const std::string got = trash_parts::trash_entry_name(c.name, c.n);
    EXPECT_EQ(got, c.expected) << c.name.size() << " bytes, try " << c.n;
    // The 10 bytes are ".trashinfo": the info file's name must fit the limit too, not just the
    // item's.
    EXPECT_LE(got.size() + 10, 255u);
  }
}

// Checks the two text builders on their own, apart from the file system: the escaping of whole and
// relative paths, then the full info text for a fixed time.
TEST(TrashInfo, PathEscapedAsUriBytes) {
  struct Case {
    std::string path;
    std::string escaped;
  };
  // The slash stays as it is because it separates the parts of the path. Control characters and
  // bytes that are no UTF-8 are escaped one by one, so a newline becomes %0A and cannot end the
  // Path= line early. The byte string is given its length, 7 + 2 = 9.
  const Case cases[] = {
      {"/home/u/memo.md", "/home/u/memo.md"},
      {"/a b/메모.md", "/a%20b/%EB%A9%94%EB%AA%A8.md"},
      {"/x/100%#?.md", "/x/100%25%23%3F.md"},
      {"/x/a+b=c&d;e,f:g@h$i", "/x/a%2Bb%3Dc%26d%3Be%2Cf%3Ag%40h%24i"},
      {"/keep/-_.!~*'()", "/keep/-_.!~*'()"},
      {"/a\\b\nc\td\"e", "/a%5Cb%0Ac%09d%22e"},
      {std::string("/bytes/\xff\x80", 9), "/bytes/%FF%80"},
      {"relative/to top", "relative/to%20top"},
  };
  for (const auto& c : cases) EXPECT_EQ(trash_parts::escape_trash_path(c.path), c.escaped) << c.path;

  LocalTimeParts t;
  // Month, day, hour, minute and second are single digits so that the expected text shows the zero
  // padding: 9:5:7 must come out as 09:05:07.
  t.year = 2024, t.month = 5, t.day = 1, t.hour = 9, t.minute = 5, t.second = 7;
  EXPECT_EQ(trash_parts::trash_info_text("/a%20b", t), "[Trash Info]\nPath=/a%20b\nDeletionDate=2024-05-01T09:05:07\n");
}

// Another program swaps the folder (or one above it) for a link to an
// outside folder that holds an item of the same name, after the caller
// opened the folder and before the hand-off runs.
TEST_F(HomeTrash, ItemOfTheOpenFolderGoesEvenWhenItsPathIsRepointed) {
  struct Case {
    const char* what;
    std::string swapped;  // relative to work_: the name that becomes a link
  };
  const Case cases[] = {{"the folder itself", "store/.trash"}, {"a folder above it", "store"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::clear_program_system_trash();
    // The previous case left a link and a moved folder behind; the tree is built anew so that both
    // cases start from plain folders.
    fs::remove_all(work_);
    const fs::path folder = work_ / "store/.trash";
    testing::write_bytes(folder / "Vellox_bundle/memo.md", "inside");
    // This local hides platform::outside, which is why the call below names it in full.
    const fs::path outside = work_ / "outside";
    // Places the decoy where the path will lead after the swap. With "store/.trash" swapped the
    // rest of the path is ".", so it lies directly in outside; with "store" swapped it is
    // ".trash", so it lies in outside/.trash.
    const fs::path outside_folder = outside / fs::path(folder).lexically_relative(work_ / c.swapped);
    testing::write_bytes(outside_folder / "Vellox_bundle/memo.md", "outside");

    // Must be opened before the rename: the descriptor then stays with the real folder when that
    // is moved away.
    UniqueFd fd = open_folder(folder);
    ASSERT_TRUE(fd);
    fs::rename(work_ / c.swapped, work_ / "moved-away");
    fs::create_directory_symlink(work_ / "outside", work_ / c.swapped);
    // Proves that the swap took effect: the path now reaches the decoy. Without this the test
    // could pass with nothing repointed.
    ASSERT_EQ(testing::read_bytes(folder / "Vellox_bundle/memo.md"), "outside");

    auto sent = send_to_trash_at(platform::outside, fd.get(), "Vellox_bundle", folder / "Vellox_bundle");
    ASSERT_TRUE(sent.ok()) << sent.error().message;

    EXPECT_EQ(testing::read_bytes(outside_folder / "Vellox_bundle/memo.md"), "outside");
    EXPECT_EQ(testing::read_bytes(files() / "Vellox_bundle/memo.md"), "inside");
    EXPECT_EQ(names_in(files()), std::set<std::string>{"Vellox_bundle"});
    // Looks in the folder that was opened, which now lies under moved-away. The path would reach
    // the decoy instead and tell nothing about the item.
    UniqueFd gone(::openat(fd.get(), "Vellox_bundle", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(gone);
    // Path= keeps the path the caller gave, though that path leads elsewhere by now.
    EXPECT_EQ(read_info(info() / "Vellox_bundle.trashinfo").path, (folder / "Vellox_bundle").string());
  }
}

TEST_F(HomeTrash, RefusedRenameLeavesNoInfoBehind) {
  // A folder that holds the trash cannot move into it.
  const fs::path data = testing::program_system_trash().parent_path();
  const auto info_before = names_in(info());
  UniqueFd fd = open_folder(data.parent_path());
  ASSERT_TRUE(fd);
  // The item is the folder that contains the trash, so the final rename would put it inside itself
  // and fails. By then an info file may have been claimed, and the listing below must show that
  // none is left.
  auto sent = send_to_trash_at(outside, fd.get(), data.filename(), data);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, TrashError::Kind::Failed);
  EXPECT_EQ(sent.error().code, kInvalidArgument) << sent.error().message;
  EXPECT_TRUE(fs::is_directory(testing::program_system_trash() / "files"));
  EXPECT_EQ(names_in(info()), info_before);
}

TEST_F(HomeTrash, RefusesWhatIsNoSingleEntryOrMissing) {
  testing::write_bytes(work_ / "sub/a.md", "a");
  UniqueFd fd = open_folder(work_);
  // Names that are no single entry of the open folder, and last a proper name with nothing behind
  // it. The string with a zero byte is given its length of 3; as a C string it would end after "a"
  // and name another entry.
  const std::string names[] = {"", ".", "..", "sub/a.md", std::string("a\0b", 3), "missing.md"};
  for (const auto& name : names) {
    auto sent = send_to_trash_at(outside, fd.get(), name, work_ / name);
    ASSERT_FALSE(sent.ok()) << name;
    EXPECT_EQ(sent.error().kind, TrashError::Kind::Failed) << name;
  }
  EXPECT_EQ(testing::read_bytes(work_ / "sub/a.md"), "a");
  EXPECT_TRUE(names_in(files()).empty());
  EXPECT_TRUE(names_in(info()).empty());
}

// A home trash that cannot be used sends nothing to another trash of the
// same file system.
TEST_F(HomeTrash, UnusableHomeTrashIsNoTrash) {
  // The local name hides the fixture's trash() helper, so the cases below call hand_over directly.
  const fs::path trash = testing::program_system_trash();
  const fs::path away = trash.parent_path() / "Trash.away";
  struct Case {
    const char* what;
    // Runs once the real trash is moved aside, so that it can put something else at the trash's
    // path.
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"Trash is a file", [&] { testing::write_bytes(trash, "x"); }},
      {"Trash is a link to a file",
       [&] {
         testing::write_bytes(away.parent_path() / "real", "x");
         fs::create_symlink(away.parent_path() / "real", trash);
       }},
      {"Trash is a link to nothing", [&] { fs::create_directory_symlink(away.parent_path() / "real", trash); }},
      {"files is a link", [&] {
         fs::create_directories(trash / "info");
         fs::create_directories(away.parent_path() / "elsewhere");
         fs::create_directory_symlink(away.parent_path() / "elsewhere", trash / "files");
       }},
      {"info is a file", [&] {
         fs::create_directories(trash / "files");
         testing::write_bytes(trash / "info", "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The trash is moved aside for the length of one hand-off. It is put back before the first
    // check, because a failed ASSERT leaves the test at once and would leave later tests with the
    // spoiled trash.
    fs::rename(trash, away);
    c.spoil();
    testing::write_bytes(work_ / "a.md", "a");
    // The folder's descriptor is a temporary that lives until the end of this whole statement, and
    // so throughout the call.
    auto sent =
        trash_parts::hand_over(outside, open_folder(work_).get(), "a.md", work_ / "a.md", trash_parts::this_process());
    // remove_all does not follow a link: where the trash is a link, only the link goes. What the
    // links lead to is removed by the next two lines, which do nothing when it was not made.
    fs::remove_all(trash);
    fs::remove_all(away.parent_path() / "real");
    fs::remove_all(away.parent_path() / "elsewhere");
    fs::rename(away, trash);

    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, TrashError::Kind::NoTrash) << sent.error().message;
    EXPECT_EQ(testing::read_bytes(work_ / "a.md"), "a");
  }
}

// The home trash is the user's own, and the desktop's trash follows a link
// there to a folder of the user's: the item lands in that folder, in the
// trash's layout, and the link stays. A link to what is no folder of this
// user is no trash, and the trash's own files/ and info/ are never links.
TEST_F(HomeTrash, AHomeTrashThatIsALinkLeadsToTheUsersOwnFolder) {
  const fs::path data = work_ / "data";
  const fs::path kept = work_ / "kept";
  const uid_t me = ::geteuid();
  struct Case {
    const char* what;
    std::function<void()> make;  // the link data/Trash and what it leads to
    // The user the hand-off acts for. A uid other than the process's own makes the folders here
    // count as another user's without changing their owner.
    uid_t uid;
    bool used;  // the item lands in kept/trash
  };
  // The relative link is resolved from data, the folder it lies in, so "../kept/trash" reaches the
  // same folder as the absolute links. In the last case the trash folder itself is acceptable and
  // its files entry is not, which is enough to refuse the whole trash.
  const Case cases[] = {
      {"a link to a folder of the user's", [&] { fs::create_directory_symlink(kept / "trash", data / "Trash"); }, me,
       true},
      {"a link to a folder that holds a trash already",
       [&] {
         fs::create_directories(kept / "trash/files");
         fs::create_directories(kept / "trash/info");
         testing::write_bytes(kept / "trash/files/earlier", "e");
         fs::create_directory_symlink(kept / "trash", data / "Trash");
       },
       me, true},
      {"a relative link", [&] { fs::create_directory_symlink("../kept/trash", data / "Trash"); }, me, true},
      {"a link to a folder of another user",
       [&] { fs::create_directory_symlink(kept / "trash", data / "Trash"); }, me + 4242, false},
      {"a link whose files folder is a link",
       [&] {
         fs::create_directories(kept / "trash/info");
         fs::create_directories(kept / "elsewhere");
         fs::create_directory_symlink(kept / "elsewhere", kept / "trash/files");
         fs::create_directory_symlink(kept / "trash", data / "Trash");
       },
       me, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both trees are rebuilt for each case, since links and folders from the last one would make
    // the next fail to create its own.
    fs::remove_all(data);
    fs::remove_all(kept);
    fs::create_directories(data);
    fs::create_directories(kept / "trash");
    c.make();
    testing::write_bytes(work_ / "memo 1.md", "m");
    // Starts from the real surroundings and replaces just the data folder and the uid, so the
    // trash in use is data/Trash and the program's own must stay empty.
    trash_parts::Surroundings around = trash_parts::this_process();
    around.data_home = data;
    around.uid = c.uid;
    UniqueFd fd = open_folder(work_);
    auto sent = trash_parts::hand_over(outside, fd.get(), "memo 1.md", work_ / "memo 1.md", around);

    EXPECT_TRUE(fs::is_symlink(data / "Trash"));
    EXPECT_TRUE(names_in(files()).empty());
    // Just one case creates this folder; in the others it is missing, and names_in gives an empty
    // set for that too.
    EXPECT_TRUE(names_in(kept / "elsewhere").empty());
    if (!c.used) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().kind, TrashError::Kind::NoTrash) << sent.error().message;
      EXPECT_EQ(testing::read_bytes(work_ / "memo 1.md"), "m");
      EXPECT_TRUE(names_in(kept / "trash/info").empty());
      continue;
    }
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_FALSE(fs::exists(work_ / "memo 1.md"));
    EXPECT_EQ(testing::read_bytes(kept / "trash/files/memo 1.md"), "m");
    const Info info = read_info(kept / "trash/info/memo 1.md.trashinfo");
    EXPECT_EQ(info.fault, "");
    EXPECT_EQ(info.path, (work_ / "memo 1.md").string());
    for (const char* part : {"files", "info"}) {
      // lstat, so that a link to a folder would be seen as a link and fail the check.
      struct stat st {};
      ASSERT_EQ(::lstat((kept / "trash" / part).c_str(), &st), 0) << part;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << part;
    }
  }
}

// Stops the first hand-off at its first counted step, then lets a second one through. The recorded
// step names show the order: announce, create the info, write it, claim its name, and move the
// item last.
TEST_F(HomeTrash, FaultPlanCountsTheHandOff) {
  testing::write_bytes(work_ / "a.md", "a");
  std::vector<std::string> calls;
  FaultPlan plan;
  plan.action = FaultPlan::Action::Fail;
  // Only the first counted call fails. The second hand-off's steps are calls 2 to 6 and run
  // normally.
  plan.at_call = 1;
  plan.errnum = ENOSPC;
  plan.before_call = [&](std::uint64_t, std::string_view op) {
    calls.emplace_back(op);
    return 0;
  };
  set_fault_plan(plan);
  auto failed = trash(work_, "a.md");
  // Sends the same file, which is still in place because the first attempt stopped before it
  // touched anything. It also arrives as a.md and not a.md.2, so the failed attempt took no name.
  auto by_path = send_to_trash(outside, work_ / "a.md");
  // Cleared before the checks, so that the plan no longer applies to what they do.
  clear_fault_plan();

  // The second hand-off's own steps are counted too, each a place where a
  // test can stop it.
  EXPECT_EQ(calls, (std::vector<std::string>{"send_to_trash", "send_to_trash", "create_trash_info",
                                             "write_trash_info", "claim_trash_info", "move_into_trash"}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, TrashError::Kind::Failed);
  // The planned ENOSPC must reach the caller as the GIO code for a full disk.
  EXPECT_EQ(failed.error().code, kNoSpace);
  EXPECT_TRUE(by_path.ok());  // the second call was not the planned one
  EXPECT_EQ(testing::read_bytes(files() / "a.md"), "a");
  EXPECT_EQ(names_in(info()), std::set<std::string>{"a.md.trashinfo"});
}

// What a hand-off of the app stopped half-way left in the records folder (a
// file of its own holding nothing, the start of a record or a whole one,
// under a name no trash program reads) goes with the first hand-off of a
// later process into that trash; nothing else there is touched: not a
// file of that name holding other bytes, not a link, not a folder, not an
// empty record of another program's.
TEST_F(HomeTrash, AHandOffRemovesOnlyWhatAnEarlierHandOffLeftOfItsRecords) {
  const std::string text = trash_parts::trash_info_text("/home/u/a.md", *to_local_time(now_ms()));
  // The three records that must go have a name of the fixed prefix and 16 hex digits, and hold
  // nothing, a beginning of an info text or a whole one. Name and content must both match.
  testing::write_bytes(info() / ".vellox-trashinfo-0123456789abcdef", "");
  // The first 9 bytes, "[Trash In", stand for a record whose writing was cut off.
  testing::write_bytes(info() / ".vellox-trashinfo-00000000000000aa", text.substr(0, 9));
  testing::write_bytes(info() / ".vellox-trashinfo-00000000000000bb", text);
  // The name fits but the bytes are no beginning of an info text, so the file must stay.
  testing::write_bytes(info() / ".vellox-trashinfo-00000000000000cc", "the user's own bytes");
  testing::write_bytes(work_ / "elsewhere", "");
  fs::create_symlink(work_ / "elsewhere", info() / ".vellox-trashinfo-00000000000000dd");
  fs::create_directory(info() / ".vellox-trashinfo-00000000000000ee");
  // Empty like a record that was left over, but "short" is not 16 hex digits, so the name alone
  // keeps it.
  testing::write_bytes(info() / ".vellox-trashinfo-short", "");
  testing::write_bytes(info() / "other.md.trashinfo", "");
  testing::write_bytes(work_ / "a.md", "a");

  // Run in a child process because the clearing belongs to the first hand-off of a later process,
  // and this process may already have sent items in other tests.
  const auto run = testing::run_in_child({}, [&] { return trash(work_, "a.md").ok() ? "sent" : "refused"; });
  ASSERT_EQ(run.answer, "sent");
  EXPECT_EQ(names_in(info()),
            (std::set<std::string>{".vellox-trashinfo-00000000000000cc", ".vellox-trashinfo-00000000000000dd",
                                   ".vellox-trashinfo-00000000000000ee", ".vellox-trashinfo-short",
                                   "other.md.trashinfo", "a.md.trashinfo"}));
  EXPECT_EQ(testing::read_bytes(info() / ".vellox-trashinfo-00000000000000cc"), "the user's own bytes");
  EXPECT_TRUE(fs::is_symlink(info() / ".vellox-trashinfo-00000000000000dd"));
  // The link has a matching name and leads to an empty file; neither the link nor its target may
  // be removed.
  EXPECT_TRUE(fs::exists(work_ / "elsewhere"));
  EXPECT_EQ(read_info(info() / "a.md.trashinfo").path, (work_ / "a.md").string());
}

// The listener's functions capture nothing and reach the running test's list through this pointer.
// It must point to a live list for as long as the listener is set.
std::vector<fs::path>* g_reported = nullptr;

TEST_F(HomeTrash, ReportsTheItemAsChanged) {
  std::vector<fs::path> reported;
  g_reported = &reported;
  // The pointer is set before the listener, and the listener is taken away before the pointer is
  // cleared, so a report cannot meet a null pointer.
  set_change_listener({[] { return true; }, [](const fs::path& p) { g_reported->push_back(p); }});
  testing::write_bytes(work_ / "a.md", "a");
  testing::write_bytes(work_ / "b.md", "b");
  testing::write_bytes(work_ / "sub/c.md", "c");
  const auto root = RootFolder::open(work_).value();
  const bool at = trash(work_, "a.md").ok();
  const bool by_path = send_to_trash(outside, work_ / "b.md").ok();
  // Beneath a root, a path relative to it is reported by its absolute path.
  const bool beneath = send_to_trash(*root, "sub/c.md").ok();
  set_change_listener({});
  g_reported = nullptr;

  EXPECT_TRUE(at);
  EXPECT_TRUE(by_path);
  EXPECT_TRUE(beneath);
  // The exact list, in order: one report for each hand-off, whichever of the three ways it came in
  // by, and none for the files that were written while the listener was set.
  EXPECT_EQ(reported, (std::vector<fs::path>{work_ / "a.md", work_ / "b.md", work_ / "sub/c.md"}));
  EXPECT_EQ(read_info(info() / "c.md.trashinfo").path, (work_ / "sub/c.md").string());
}

TEST_F(HomeTrash, PathTakingHandOffFindsTheItemByItsPath) {
  struct Case {
    std::string given;  // relative to work_
    std::string item;   // what goes
  };
  // A trailing slash still means the folder itself. No folder named sub exists in the work folder,
  // so "sub/../b.md" is found only if the path is folded as text first; the system would fail on
  // the missing sub.
  const Case cases[] = {{"a.md", "a.md"}, {"folder/", "folder"}, {"sub/../b.md", "b.md"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    testing::clear_program_system_trash();
    testing::write_bytes(c.item == "folder" ? work_ / "folder/x" : work_ / c.item, "content");
    auto sent = send_to_trash(outside, work_.string() + "/" + c.given);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_FALSE(fs::exists(work_ / c.item));
    EXPECT_EQ(names_in(files()), std::set<std::string>{c.item});
    EXPECT_EQ(read_info(info() / (c.item + ".trashinfo")).path, (work_ / c.item).string());
  }
}

// Beneath a root the item is found from the root's folder: spelled through
// the root's path or relative to it, it goes; a path that is not below the
// root, or one that leads out through a link or "..", is refused and the
// item it names stays where it is.
TEST_F(HomeTrash, PathTakingHandOffBeneathARootStaysBelowIt) {
  const fs::path store = work_ / "store";
  const fs::path beside = work_ / "beside";
  struct Case {
    std::string given;  // the path handed over; relative ones are relative to the root
    std::string item;   // what goes, relative to the root; empty: nothing goes
  };
  const Case cases[] = {
      {(store / "a.md").string(), "a.md"},
      {(store / "folder/").string(), "folder"},
      {"sub/b.md", "sub/b.md"},
      {(store / "sub/../c.md").string(), "c.md"},
      {(store / "link-inside/b.md").string(), "sub/b.md"},
      {(beside / "x.md").string(), ""},
      {(store / "../beside/x.md").string(), ""},
      {(store / "link-out/x.md").string(), ""},
      {store.string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    testing::clear_program_system_trash();
    // Each case sends something away or needs the links fresh, so the whole tree is built again.
    fs::remove_all(work_);
    for (const char* rel : {"a.md", "folder/x", "sub/b.md", "c.md"}) testing::write_bytes(store / rel, "content");
    testing::write_bytes(beside / "x.md", "beside");
    fs::create_directory_symlink(beside, store / "link-out");
    // The target is relative to the link's own folder, so it stays below the root, while link-out
    // leads to a folder beside it.
    fs::create_directory_symlink("sub", store / "link-inside");
    // Opened after the tree is rebuilt: a root opened earlier would refer to the folder that was
    // just removed.
    const auto root = RootFolder::open(store).value();

    auto sent = send_to_trash(*root, c.given);
    EXPECT_EQ(testing::read_bytes(beside / "x.md"), "beside");
    EXPECT_TRUE(fs::is_directory(store));
    if (c.item.empty()) {
      EXPECT_FALSE(sent.ok());
      EXPECT_TRUE(names_in(files()).empty());
      EXPECT_TRUE(names_in(info()).empty());
      continue;
    }
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    const std::string name = fs::path(c.item).filename().string();
    EXPECT_FALSE(fs::exists(store / c.item));
    EXPECT_EQ(names_in(files()), std::set<std::string>{name});
    // Path= follows the path as it was spelled, with ".." folded and links kept. For
    // link-inside/b.md the file that leaves is sub/b.md, yet the info must say link-inside/b.md.
    const fs::path shown = c.given.starts_with('/') ? fs::path(c.given) : store / c.given;
    EXPECT_EQ(read_info(info() / (name + ".trashinfo")).path, shown.lexically_normal().string());
  }
}

// --- the trash at the top of another file system ---

const char kMountTable[] =
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "30 25 0:27 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "60 27 8:17 / /media/u/USB\\040DISK rw,nosuid shared:5 master:2 - vfat /dev/sdb1 rw\n"
    "61 27 8:18 /sub /mnt/data rw - ext4 /dev/sdc1 rw\n"
    "62 27 8:18 / /mnt/database rw - ext4 /dev/sdc1 rw\n"
    "63 27 8:19 / /srv/twice rw - ext4 /dev/sdd1 rw\n"
    "64 63 8:19 / /srv/twice rw - ext4 /dev/sdd1 rw\n"
    "not a line of the table\n"
    "65 27 8:20 / relative rw - ext4 /dev/sde1 rw\n"
    "66 27 8:21 / /no/type rw\n"
    "67 27 8:2x / /bad/device rw - ext4 /dev/sde1 rw";

TEST(TopTrash, MountTableReads) {
  const auto table = parse_mount_table(kMountTable);
  std::vector<std::string> points;
  for (const auto& m : table) points.push_back(std::to_string(m.id) + " " + m.point + " " + m.type);
  EXPECT_EQ(points, (std::vector<std::string>{"27 / ext4", "25 /dev/shm tmpfs", "30 /dev/shm tmpfs",
                                              "60 /media/u/USB DISK vfat", "61 /mnt/data ext4",
                                              "62 /mnt/database ext4", "63 /srv/twice ext4", "64 /srv/twice ext4"}));
  EXPECT_EQ(table[3].device, makedev(8, 17));
  EXPECT_EQ(table[3].source, "/dev/sdb1");
  EXPECT_EQ(table[1].source, "tmpfs");
}

// Whether the file system a storage lay on is mounted still. The root's
// own file system stands for the storage's, and the cases change what was
// remembered of it: the next stick put in the slot is mounted from the same
// device number, type and source, and only its own id (from the UUID on
// ext4) tells it apart; the drive itself back through another device is
// mounted still. Without an id of its own, device, type and source decide.
TEST(MountTable, AnotherFileSystemFromTheSameDeviceIsNotTheOneThatWent) {
  UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  const FileSystemOf here = file_system_of(root.get());
  ASSERT_TRUE(here.known);
  // The cases alter the id and the device of a real file system. A root without both gives them
  // nothing to alter, so the test is skipped and does not fail.
  if (!here.source.starts_with("/dev/") || here.id.empty())
    GTEST_SKIP() << "the root is not on a device with an id of its own: " << here.type << " " << here.source;
  struct Case {
    const char* what;
    std::function<void(FileSystemOf&)> change;
    bool mounted;
  };
  const Case cases[] = {
      {"the same file system", [](FileSystemOf&) {}, true},
      {"another file system given the same device number", [](FileSystemOf& fs) { fs.id = "uuid:00ff"; }, false},
      {"the same file system back through another device",
       [](FileSystemOf& fs) {
         // Flipping the lowest bit is enough to give a different device number; the unchanged id
         // must still identify the file system.
         fs.device ^= 1;
         fs.source += "9";
       },
       true},
      {"a file system without an id of its own, from the same device", [](FileSystemOf& fs) { fs.id.clear(); },
       true},
      {"a file system without an id of its own, from another device",
       [](FileSystemOf& fs) {
         fs.id.clear();
         fs.device ^= 1;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Changed on a copy, so one case's edits do not carry over to the next.
    FileSystemOf was = here;
    c.change(was);
    EXPECT_EQ(file_system_mounted(was), c.mounted);
  }
}

TEST(TopTrash, MountOfTheItem) {
  const auto table = parse_mount_table(kMountTable);
  struct Case {
    const char* what;
    // Empty when the item's mount id is not known; then device and path have to decide.
    std::optional<std::uint64_t> id;
    dev_t device;
    std::string shown;
    std::optional<std::uint64_t> expected;
  };
  // Device 8:18 is mounted at /mnt/data (61) and /mnt/database (62). "/mnt/data/a/b" gives 61, but
  // "/mnt/data2/x" gives none, because a mount point must match up to a slash. With a single mount
  // of a device the path does not matter. Of two mounts at one place the later line, 64, covers
  // 63.
  const Case cases[] = {
      {"by its mount id, whatever the path says", 60, makedev(8, 17), "/elsewhere/x", 60},
      {"the later of two mounts at one place", 30, makedev(0, 27), "/dev/shm/x", 30},
      {"an unknown id falls back to the device", 99, makedev(254, 0), "/srv/x", 27},
      {"the mount point that holds the path", std::nullopt, makedev(8, 18), "/mnt/data/a/b", 61},
      {"not the mount point that only begins the same", std::nullopt, makedev(8, 18), "/mnt/database/x", 62},
      {"a mount point that is only the start of a name", std::nullopt, makedev(8, 18), "/mnt/data2/x", std::nullopt},
      {"two mounts, the path under neither", std::nullopt, makedev(8, 18), "/home/u/link/x", std::nullopt},
      {"the only mount of the device", std::nullopt, makedev(8, 17), "/home/u/link/x", 60},
      {"the top mount of the same place", std::nullopt, makedev(8, 19), "/srv/twice/x", 64},
      {"a device without a mount", std::nullopt, makedev(9, 9), "/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = trash_parts::mount_of(table, c.id, c.device, c.shown);
    EXPECT_EQ(m ? std::optional<std::uint64_t>(m->id) : std::nullopt, c.expected) << c.what;
  }
}

TEST(TopTrash, NoTrashOnTheSystemsOwnMounts) {
  struct Case {
    std::string point;
    std::string type;
    bool system;
  };
  // Place or type is enough for a system mount: ext4 at /home counts by its place, proc at
  // /data/proc by its type. Drives below /media, /run/media, /mnt or a home folder do not count,
  // unless they lie in memory.
  const Case cases[] = {
      {"/", "ext4", true},           {"/tmp", "tmpfs", true},          {"/dev/shm", "tmpfs", true},
      {"/home", "ext4", true},       {"/mnt", "ext4", true},           {"/sys/fs/cgroup", "tmpfs", true},
      {"/data/proc", "proc", true},  {"/media/u/USB DISK", "vfat", false}, {"/mnt/data", "ext4", false},
      {"/run/media/u/X", "exfat", false}, {"/home/u/drive", "fuse.sshfs", false},
      // Memory holds these: whatever lies there goes when they go, and the
      // desktop lists no trash of theirs.
      {"/mnt/ram", "tmpfs", true},   {"/home/u/scratch", "tmpfs", true}, {"/mnt/r", "ramfs", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trash_parts::is_system_mount(Mount{1, 0, c.point, c.type, ""}), c.system) << c.point << " " << c.type;
}

// A folder of the test's own stands in for the top of a file system.
class TopFolder : public ::testing::Test {
 public:
  void SetUp() override {
    top_fd_ = open_folder(top_.path());
    struct stat st {};
    ASSERT_EQ(::fstat(top_fd_.get(), &st), 0);
    device_ = st.st_dev;
  }
  fs::path top() const { return top_.path(); }

  // Members are destroyed in reverse order, so the descriptor below is closed before this folder
  // object goes.
  testing::TempDir top_;
  UniqueFd top_fd_;
  dev_t device_ = 0;
  const uid_t me_ = ::geteuid();
  const std::string mine_ = std::to_string(::geteuid());
};

// The order of choice at the top of a file system: the user's folder in a shared .Trash if that is
// a real folder with the sticky bit, else .Trash-<uid>. Links and folders of another owner are
// refused, and when neither place serves there is no trash.
TEST_F(TopFolder, PicksTheUsersTrashFolder) {
  // A uid that does not own what this process creates. Folders made during the test then count as
  // another user's, and no special rights are needed to set that up.
  const uid_t other = me_ + 4242;
  const std::string others = std::to_string(other);
  struct Case {
    const char* what;
    std::function<void(TopFolder&)> prepare;
    uid_t uid;
    std::string expected;  // the trash used, relative to the top; empty: none
  };
  // chmod sets the mode after creation, because the mode given when a folder is created is reduced
  // by the umask, and the sticky bit is what the cases turn on.
  const auto shared = [](TopFolder& t, mode_t mode) {
    fs::create_directory(t.top() / ".Trash");
    ::chmod((t.top() / ".Trash").c_str(), mode);
  };
  const Case cases[] = {
      {"nothing yet", [](TopFolder&) {}, me_, ".Trash-" + mine_},
      {"a shared trash with the sticky bit", [&](TopFolder& t) { shared(t, 01777); }, me_, ".Trash/" + mine_},
      {"a shared trash without the sticky bit", [&](TopFolder& t) { shared(t, 0777); }, me_, ".Trash-" + mine_},
      {"a shared trash that is a link",
       [](TopFolder& t) {
         fs::create_directory(t.top() / "real");
         ::chmod((t.top() / "real").c_str(), 01777);
         fs::create_directory_symlink(t.top() / "real", t.top() / ".Trash");
       },
       me_, ".Trash-" + mine_},
      {"the user's folder in the shared trash is a link",
       [&](TopFolder& t) {
         shared(t, 01777);
         fs::create_directory(t.top() / "mine");
         fs::create_directory_symlink(t.top() / "mine", t.top() / ".Trash" / t.mine_);
       },
       me_, ".Trash-" + mine_},
      {"the user's folder in the shared trash is another's", [&](TopFolder& t) { shared(t, 01777); }, other,
       std::string()},
      {"the user's own trash is a link",
       [](TopFolder& t) {
         fs::create_directory(t.top() / "mine");
         fs::create_directory_symlink(t.top() / "mine", t.top() / (".Trash-" + t.mine_));
       },
       me_, std::string()},
      {"the user's own trash is a file",
       [](TopFolder& t) { testing::write_bytes(t.top() / (".Trash-" + t.mine_), "x"); }, me_, std::string()},
      {"the user's own trash belongs to another", [](TopFolder&) {}, other, std::string()},
      {"files in the user's own trash is a link",
       [](TopFolder& t) {
         fs::create_directories(t.top() / (".Trash-" + t.mine_) / "info");
         fs::create_directory(t.top() / "mine");
         fs::create_directory_symlink(t.top() / "mine", t.top() / (".Trash-" + t.mine_) / "files");
       },
       me_, std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the last case made, dot folders included; a .Trash left over would change the
    // choice.
    for (const auto& n : names_in(top())) fs::remove_all(top() / n);
    c.prepare(*this);
    auto folders = trash_parts::open_volume_trash(top_fd_.get(), c.uid, device_);
    if (c.expected.empty()) {
      ASSERT_FALSE(folders.ok()) << folders->where;
      EXPECT_EQ(folders.error().kind, TrashError::Kind::NoTrash);
      // Where a link leads to "mine", a refusal must come before folders are created through it.
      EXPECT_FALSE(fs::exists(top() / "mine" / "files"));
      continue;
    }
    ASSERT_TRUE(folders.ok()) << folders.error().message;
    EXPECT_EQ(folders->where, c.expected);
    for (const char* part : {"", "/files", "/info"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((top() / (c.expected + part)).c_str(), &st), 0) << part;
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // 077 covers the rights of group and others. None may be set on the trash folder or its two
      // parts, even below a shared .Trash that is open to everyone.
      EXPECT_EQ(st.st_mode & 077, 0u) << part;
    }
    struct stat files {};
    ASSERT_EQ(::fstat(folders->files.get(), &files), 0);
    struct stat named {};
    ASSERT_EQ(::stat((top() / c.expected / "files").c_str(), &named), 0);
    // The descriptor handed back and the path must be the same folder, so later moves land where
    // the path says.
    EXPECT_EQ(files.st_ino, named.st_ino);
  }
}

// The mount id of a path's file system, as statx tells it.
std::uint64_t mount_id_of(const fs::path& path) {
  // Describes the entry itself and not a link's target. Returns 0 when statx fails.
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0) return 0;
  return sx.stx_mnt_id;
}

// Builds one line in the form of kMountTable: id, parent, major:minor, root, mount point, options,
// a dash, type, source, options. The point is written without octal escapes, so it must not
// contain a space. Parent and root are fixed.
std::string table_line(std::uint64_t id, dev_t device, const fs::path& point, const std::string& type = "ext4") {
  return std::to_string(id) + " 1 " + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + " / " +
         point.string() + " rw - " + type + " /dev/x rw\n";
}

// Path= is relative to the top of the file system here and absolute in the home trash, so the item
// can still be found when the drive is mounted at another place.
TEST_F(TopFolder, ItemGoesToTheTrashAtTheTopWithARelativePath) {
  const fs::path item = top() / "storage folder/Vellox_묶음";
  testing::write_bytes(item / "a.md", "a");
  trash_parts::Surroundings around;
  around.uid = me_;
  // The line carries the folder's real mount id and device, so it matches the item, and just the
  // mount point is made up: the test's folder is presented as the top.
  const std::string table = table_line(mount_id_of(top()), device_, top());
  around.mount_table = [&] { return table; };

  UniqueFd fd = open_folder(item.parent_path());
  auto sent = trash_parts::hand_over(outside, fd.get(), "Vellox_묶음", item, around);
  ASSERT_TRUE(sent.ok()) << sent.error().message;

  const fs::path trash = top() / (".Trash-" + mine_);
  EXPECT_FALSE(fs::exists(item));
  EXPECT_EQ(testing::read_bytes(trash / "files/Vellox_묶음/a.md"), "a");
  const std::string text = testing::read_bytes(trash / "info/Vellox_묶음.trashinfo");
  EXPECT_TRUE(text.starts_with("[Trash Info]\nPath=storage%20folder/Vellox_%EB%AC%B6%EC%9D%8C\nDeletionDate="))
      << text;
  EXPECT_EQ(read_info(trash / "info/Vellox_묶음.trashinfo").fault, "");
}

// An item handed over as the entry that was checked: another program
// exchanges another folder in at its name after the hand-off has looked at
// it (the mount table is read between that look and the move).
TEST_F(TopFolder, AnEntryExchangedInAfterTheLookIsPutBackAndNotHandedOver) {
  struct Case {
    const char* what;
    bool exchange_before;  // before the hand-off looks
    bool exchange_after;   // after it looked, before the move
  };
  const Case cases[] = {
      {"the checked folder", false, false},
      {"another folder exchanged in before the look", true, false},
      {"another folder exchanged in after the look", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& n : names_in(top())) fs::remove_all(top() / n);
    const fs::path item = top() / "store/.vellox-restore-done.tmp";
    const fs::path other = top() / "store/other";
    testing::write_bytes(item / "old.md", "old");
    testing::write_bytes(other / "theirs.md", "theirs");
    UniqueFd checked = open_folder(item);
    struct stat st {};
    // Device and inode of the checked folder form the identity the hand-off has to meet; the name
    // alone would fit either folder after an exchange.
    ASSERT_EQ(::fstat(checked.get(), &st), 0);
    const auto exchange = [&] {
      // Swaps the two names in a single step, so there is no moment when the item's name is
      // missing; both must exist.
      ASSERT_EQ(::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
    };
    if (c.exchange_before) exchange();
    trash_parts::Surroundings around;
    around.uid = me_;
    const std::string table = table_line(mount_id_of(top()), device_, top());
    // The hand-off asks for the mount table after it has looked at the entry and before it moves
    // it, which makes this callback the place to act as the other program.
    around.mount_table = [&] {
      if (c.exchange_after) exchange();
      return table;
    };
    UniqueFd fd = open_folder(item.parent_path());
    auto sent = trash_parts::hand_over(outside, fd.get(), ".vellox-restore-done.tmp", item, around,
                                       EntryIdentity{st.st_dev, st.st_ino});
    const fs::path trash = top() / (".Trash-" + mine_);
    if (!c.exchange_before && !c.exchange_after) {
      ASSERT_TRUE(sent.ok()) << sent.error().message;
      EXPECT_EQ(testing::read_bytes(trash / "files/.vellox-restore-done.tmp/old.md"), "old");
      continue;
    }
    ASSERT_FALSE(sent.ok());
    // Failed and not NoTrash: a trash was available, but the entry was not the one that was handed
    // over.
    EXPECT_EQ(sent.error().kind, TrashError::Kind::Failed) << sent.error().message;
    // The other program's folder is under the name it put it at, its own
    // folder where the exchange took it, and the trash holds nothing.
    EXPECT_EQ(testing::read_bytes(item / "theirs.md"), "theirs");
    EXPECT_EQ(testing::read_bytes(other / "old.md"), "old");
    // An exchange before the look may mean that no trash folder was made; names_in gives an empty
    // set for that as well.
    EXPECT_EQ(names_in(trash / "files"), std::set<std::string>{});
    EXPECT_EQ(names_in(trash / "info"), std::set<std::string>{});
  }
}

// Whatever makes the top unusable, the answer is the same: NoTrash, the item unchanged and nothing
// new in the folder. A mount point that is a link is refused even though it leads to the right
// folder.
TEST_F(TopFolder, NoUsableTrashAtTheTopLeavesTheItem) {
  const fs::path item = top() / "a.md";
  testing::write_bytes(item, "a");
  const std::uint64_t id = mount_id_of(top());
  struct Case {
    const char* what;
    std::function<std::string(TopFolder&)> table;
    std::function<void(TopFolder&)> prepare;
  };
  const Case cases[] = {
      {"a mount table without the item's mount", [](TopFolder&) { return std::string(kMountTable); },
       [](TopFolder&) {}},
      {"the item's mount is a system mount",
       [&](TopFolder& t) { return table_line(id, t.device_, t.top(), "proc"); }, [](TopFolder&) {}},
      {"the mount point is missing", [&](TopFolder& t) { return table_line(id, t.device_, t.top() / "gone"); },
       [](TopFolder&) {}},
      {"the mount point is a link to the top",
       [&](TopFolder& t) { return table_line(id, t.device_, t.top() / "link"); },
       [](TopFolder& t) { fs::create_directory_symlink(t.top(), t.top() / "link"); }},
      {"the user's trash there is a file", [&](TopFolder& t) { return table_line(id, t.device_, t.top()); },
       [](TopFolder& t) { testing::write_bytes(t.top() / (".Trash-" + t.mine_), "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& n : names_in(top()))
      if (n != "a.md") fs::remove_all(top() / n);
    c.prepare(*this);
    // Listed after the case is prepared, so the comparison at the end shows only what the hand-off
    // itself would have added, such as an empty .Trash-<uid>.
    const auto before = names_in(top());
    trash_parts::Surroundings around;
    around.uid = me_;
    const std::string table = c.table(*this);
    around.mount_table = [&] { return table; };
    auto sent = trash_parts::hand_over(outside, top_fd_.get(), "a.md", item, around);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, TrashError::Kind::NoTrash) << sent.error().message;
    EXPECT_EQ(sent.error().code, kNotSupported);
    EXPECT_EQ(testing::read_bytes(item), "a");
    EXPECT_EQ(names_in(top()), before);
  }
}

TEST_F(TopFolder, MountsOwnTopFolderStays) {
  const fs::path item = top() / "drive";
  testing::write_bytes(item / "a.md", "a");
  trash_parts::Surroundings around;
  around.uid = me_;
  // The table names the item itself as the mount point. Its trash would lie inside it, and a
  // folder cannot be moved into itself, so there is no trash for it.
  const std::string table = table_line(mount_id_of(top()), device_, item);
  around.mount_table = [&] { return table; };
  auto sent = trash_parts::hand_over(outside, top_fd_.get(), "drive", item, around);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind, TrashError::Kind::NoTrash) << sent.error().message;
  // No .Trash-<uid> may have been created in the item on the way to the refusal.
  EXPECT_EQ(names_in(item), std::set<std::string>{"a.md"});
}

// The file system of its own is a tmpfs: as the system tells it, a file
// system in memory keeps no trash (what lies there goes with it, and the
// desktop lists no trash of its); a table that calls it a disk's file
// system stands in for a drive.
TEST(TopTrash, ItemOnAnotherFileSystemGoesToItsOwnTrash) {
  testing::TempDir dir;
  const fs::path vol = dir / "vol";
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directory(vol);
  fs::create_directory(elsewhere);
  const std::string uid = std::to_string(::geteuid());
  // The steps run in a mount namespace of their own and collect what they see as one text,
  // compared at the end in a single check. "skip" stands for a system that does not allow the
  // mount.
  const std::string seen = testing::in_own_mount_namespace([&]() -> std::string {
    if (!testing::mount_in_memory(vol)) return "skip";
    std::string out;
    testing::write_bytes(vol / "memos/old.md", "old");
    // Made after the mount, so it lies in the new file system; a folder made before would be
    // hidden beneath it. The sticky bit set next is what makes the shared trash usable.
    fs::create_directory(vol / ".Trash");
    ::chmod((vol / ".Trash").c_str(), 01777);
    UniqueFd fd = open_folder(vol / "memos");

    // A mount table whose line for the item's mount names a folder of
    // another file system: that folder is not the item's top.
    struct stat st {};
    ::stat(vol.c_str(), &st);
    trash_parts::Surroundings around;
    around.uid = ::geteuid();
    std::string table = table_line(mount_id_of(vol), st.st_dev, elsewhere);
    // Captures the table by reference, so the new line assigned further down is what the later
    // hand-off reads.
    around.mount_table = [&] { return table; };
    auto wrong = trash_parts::hand_over(outside, fd.get(), "old.md", vol / "memos/old.md", around);
    out += wrong ? "moved;" : wrong.error().kind == TrashError::Kind::NoTrash ? "no trash;" : "failed;";
    out += fs::is_empty(elsewhere) ? "nothing elsewhere;" : "something elsewhere;";

    // The system's own table: a tmpfs.
    auto in_memory = send_to_trash_at(outside, fd.get(), "old.md", vol / "memos/old.md");
    out += in_memory ? "moved;" : in_memory.error().kind == TrashError::Kind::NoTrash ? "no trash;" : "failed;";
    // Looks in both places a trash could be started: below the shared .Trash and at .Trash-<uid>.
    out += fs::exists(vol / "memos/old.md") && fs::is_empty(vol / ".Trash") && !fs::exists(vol / (".Trash-" + uid))
               ? "left as it was;"
               : "something moved;";

    // The same mount, now called ext4 and with its true mount point. Nothing else differs from the
    // refused attempts, so the table's line alone decides that the item may go.
    table = table_line(mount_id_of(vol), st.st_dev, vol, "ext4");
    auto sent = trash_parts::hand_over(outside, fd.get(), "old.md", vol / "memos/old.md", around);
    if (!sent) return out + "refused: " + sent.error().message;
    out += fs::exists(vol / "memos/old.md") ? "still there;" : "gone;";
    out += testing::read_bytes(vol / ".Trash" / uid / "files/old.md") + ";";
    const std::string info = testing::read_bytes(vol / ".Trash" / uid / "info/old.md.trashinfo");
    // Cut before the date, which changes from run to run; the rest can be compared exactly.
    out += info.substr(0, info.find("\nDeletionDate=")) + ";";
    out += fs::exists(testing::program_system_trash() / "files/old.md") ? "home" : "not home";
    return out;
  });
  if (seen == "skip") GTEST_SKIP() << "cannot mount a file system here";
  EXPECT_EQ(seen,
            "no trash;nothing elsewhere;no trash;left as it was;gone;old;[Trash Info]\nPath=memos/old.md;not home");
}

}  // namespace
}  // namespace vellox::platform
