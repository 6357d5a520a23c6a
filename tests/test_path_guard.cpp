/*
 * Tests the checks that keep a path inside the storage folder. The text rules of
 * normalize_relative_path run on strings alone; resolve_storage_path and path_guard then work on
 * real folders and symlinks inside a temporary folder. Failures are told apart by the kind of
 * PathError, and path_error_to_app_error turns them into the code, message and detail that are
 * compared here. The later tests cover the helpers that canonicalize partly missing paths and
 * compare two paths. Successful results are real paths, so expectations are built on the canonical
 * root.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "storage/path_guard.h"
#include "support/privileges.h"
#include "support/temp_dir.h"

namespace vellox::storage {
namespace {

namespace pf = vellox::platform;
namespace stdfs = std::filesystem;
using vellox::testing::TempDir;
using vellox::testing::write_bytes;

// A storage folder "Memo" inside a temporary folder, with a canonical root.
class PathGuardTest : public ::testing::Test {
 protected:
  // The folder is created before it is canonicalized, because a folder that does not exist has no
  // real path.
  void SetUp() override {
    stdfs::create_directories(base.path() / "Memo");
    root = base.path() / "Memo";
    canon_root = *pf::canonical(root);
  }
  // Tests put siblings such as "Memo2" and links to the root here, beside the storage and not
  // below it.
  TempDir base;
  stdfs::path root;
  // Expected paths start from this one, so they also hold when the temporary folder is itself
  // reached through a link.
  stdfs::path canon_root;
};

// ---------------------------------------------------------------------------
// Text rules

TEST(NormalizeRelativePath, Table) {
  struct Case {
    std::string text;
    // No value means that the text is refused.
    std::optional<std::string> result;
  };
  // Trailing slashes are dropped ("a///" gives "a"), but a leading slash or an empty component in
  // the middle ("a//b") refuses the text. A component made up only of dots or only of white space,
  // Unicode spaces included, is refused too, while "..a" and " lead" pass unchanged. The NUL case
  // passes its length 3, since without it the string would end after "a".
  const Case cases[] = {
      // "\" and ":" are characters of a name: no separator, no drive.
      {"a\\b/", "a\\b"},
      {"a\\", "a\\"},
      {"\\", "\\"},
      {"\\a", "\\a"},
      {"a\\\\b", "a\\\\b"},
      {"C:/x", "C:/x"},
      {"C:\\x", "C:\\x"},
      {"a:b", "a:b"},
      {"회의: 4월.md", "회의: 4월.md"},
      {"a/b.md", "a/b.md"},
      {"폴더/메모.md", "폴더/메모.md"},
      {".assets/x.png", ".assets/x.png"},
      {"a b/c d.md", "a b/c d.md"},
      {" lead/trail ", " lead/trail "},
      {"name./x", "name./x"},
      {"..a/b", "..a/b"},
      {"a///", "a"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"/a", std::nullopt},
      {"a//b", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/./b", std::nullopt},
      {"...", std::nullopt},
      {" ", std::nullopt},
      {"a/ . /b", std::nullopt},
      {"\u3000", std::nullopt},
      {"a/\t\u00A0/b", std::nullopt},
      {"a/\u2028", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  // PrintToString escapes control characters, so a failing case with a tab or NUL can still be
  // read.
  for (const auto& c : cases)
    EXPECT_EQ(normalize_relative_path(c.text), c.result) << ::testing::PrintToString(c.text);
}

// ---------------------------------------------------------------------------
// Resolving inside the storage

TEST_F(PathGuardTest, ResolvesExistingAndNewPaths) {
  write_bytes(root / "폴더" / "있는 메모.md", "x");
  struct Case {
    const char* relative;
    stdfs::path expected;
  };
  // Only the first file and its folder exist. For "새 폴더/더 새 폴더/메모.md" nothing below the root
  // exists, and the answer is the real root with the three names appended, so a path can be
  // resolved before it is created.
  const Case cases[] = {
      {"폴더/있는 메모.md", canon_root / "폴더" / "있는 메모.md"},
      {"폴더\\새 메모.md", canon_root / "폴더\\새 메모.md"},  // a memo at the top
      {"새 폴더/더 새 폴더/메모.md", canon_root / "새 폴더" / "더 새 폴더" / "메모.md"},
      {"폴더/", canon_root / "폴더"},
  };
  for (const auto& c : cases) {
    auto r = resolve_storage_path(root, c.relative);
    // An ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << c.relative << ": " << r.error().display();
    EXPECT_EQ(*r, c.expected) << c.relative;
  }
  // However the root is spelled, and whatever link lies on the way, the
  // answer is the real path.
  stdfs::create_directory_symlink(root, base.path() / "link-to-root");
  // Both links stay inside the storage, so they are allowed, and the answer names their target and
  // not the link.
  stdfs::create_symlink(root / "폴더" / "있는 메모.md", root / "별칭.md");
  stdfs::create_directory_symlink(root / "폴더", root / "폴더 별칭");
  struct Spelling {
    stdfs::path root;
    const char* relative;
  };
  // Four entries spell the root differently and two go through a link below it; one expected path
  // serves all six.
  const Spelling spellings[] = {
      {base.path() / "link-to-root", "폴더/있는 메모.md"},
      {stdfs::path(root.native() + "/"), "폴더/있는 메모.md"},
      {stdfs::path(root.native() + "/."), "폴더/있는 메모.md"},
      {root / ".." / "Memo", "폴더/있는 메모.md"},
      {root, "별칭.md"},
      {root, "폴더 별칭/있는 메모.md"},
  };
  for (const auto& c : spellings) {
    auto r = resolve_storage_path(c.root, c.relative);
    ASSERT_TRUE(r.ok()) << c.root << " " << c.relative;
    EXPECT_EQ(*r, canon_root / "폴더" / "있는 메모.md") << c.root << " " << c.relative;
  }
}

// These fail on their text, before the root matters: "/etc/passwd" is InvalidInput and not
// OutsideStorage, and the ".." in "a/../../x" is refused, not resolved. The detail repeats the
// text exactly as it was passed.
TEST_F(PathGuardTest, RefusedTextsGiveTheirDetail) {
  for (const char* text : {"", "/etc/passwd", "a//b", "..", "a/../../x", "\u3000/x"}) {
    auto r = resolve_storage_path(root, text);
    ASSERT_FALSE(r.ok()) << text;
    AppError e = path_error_to_app_error(r.error());
    EXPECT_EQ(e.code, ErrorCode::InvalidInput) << text;
    EXPECT_EQ(e.message, "알 수 없는 오류가 발생했습니다");
    EXPECT_EQ(e.detail, std::string("경로 형식이 잘못되었습니다: ") + text);
  }
}

// The names in this table all pass the text rules, so only following the links can show that a
// path leaves the storage.
TEST_F(PathGuardTest, LinksLeavingTheStorageAreOutside) {
  TempDir outside;
  write_bytes(outside / "secret.md", "s");
  stdfs::create_directories(root / "sub");
  stdfs::create_directory_symlink(outside.path(), root / "out");                       // folder outside
  stdfs::create_symlink(outside / "secret.md", root / "sub" / "file-link.md");         // file outside
  // A missing target must not make the link count as a new name: "dangling.md" would then seem to
  // lie below the root, yet creating a file through it would write outside.
  stdfs::create_symlink(outside / "not-yet.md", root / "dangling.md");                 // target still missing
  stdfs::create_symlink(outside / "new-folder", root / "dangling-dir");                // folder still missing
  // Taken from "sub", the first ".." reaches the root and the second the folder above it, so
  // "sub/up/x.md" means an "x.md" beside "Memo".
  stdfs::create_symlink("../../", root / "sub" / "up");                                // relative, up and out
  stdfs::create_directory_symlink(root / "sub", root / "inner");                       // stays inside

  struct Case {
    const char* relative;
    bool outside;
  };
  const Case cases[] = {
      {"out", true},
      {"out/secret.md", true},
      {"out/new.md", true},
      {"out/new/deeper/new.md", true},
      {"sub/file-link.md", true},
      {"dangling.md", true},
      {"dangling-dir/x.md", true},
      {"sub/up/x.md", true},
      {"inner/x.md", false},
      {"sub/x.md", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_storage_path(root, c.relative);
    // "inner" links to "sub", so both inside cases end at the same "sub/x.md", which does not
    // exist yet.
    if (!c.outside) {
      ASSERT_TRUE(r.ok()) << c.relative;
      EXPECT_EQ(*r, canon_root / "sub" / "x.md") << c.relative;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.relative;
    EXPECT_EQ(r.error().kind, PathError::Kind::OutsideRoot) << c.relative;
    AppError e = path_error_to_app_error(r.error());
    EXPECT_EQ(e.code, ErrorCode::OutsideStorage);
    EXPECT_EQ(e.message, "저장 폴더 밖의 경로입니다");
    // The joined candidate as passed, before any link was resolved.
    EXPECT_EQ(e.detail, "허용된 폴더 밖의 경로입니다: " + root.native() + "/" + c.relative) << c.relative;
  }
}

// Needs a file system that distinguishes case, where "memo" and "Memo" are two folders. A
// comparison that ignored case would take the sibling for the storage itself.
TEST_F(PathGuardTest, SiblingWhoseNameDiffersOnlyInCaseIsOutside) {
  stdfs::create_directories(base.path() / "memo");
  write_bytes(base.path() / "memo" / "other.md", "o");
  stdfs::create_directory_symlink("../memo", root / "look-alike");
  auto r = resolve_storage_path(root, "look-alike/other.md");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, PathError::Kind::OutsideRoot);

  // The same file again, this time as an absolute candidate with no link on the way.
  auto direct = path_guard(root, base.path() / "memo" / "other.md");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().kind, PathError::Kind::OutsideRoot);
  EXPECT_FALSE(starts_with_path(base.path() / "memo" / "other.md", base.path() / "Memo"));
}

TEST_F(PathGuardTest, GuardOfAbsoluteCandidates) {
  write_bytes(root / "a.md", "x");
  struct Case {
    stdfs::path candidate;
    std::optional<stdfs::path> result;  // none: outside
  };
  // The root itself counts as inside. The folder "x" does not exist, yet "x/.." cancels out and
  // leaves "a.md". In the fourth case the first ".." cancels "missing" and the second leaves the
  // root, so the path ends beside "Memo". "Memo2" begins with the same letters as the root, which
  // a plain string prefix test would accept.
  const Case cases[] = {
      {root / "a.md", canon_root / "a.md"},
      {root, canon_root},
      {root / "x" / ".." / "a.md", canon_root / "a.md"},
      // ".." in a part that does not exist yet cannot climb past the check.
      {root / "missing" / ".." / ".." / "escape.md", std::nullopt},
      {root / ".." / "Memo2" / "a.md", std::nullopt},
      {base.path(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = path_guard(root, c.candidate);
    if (c.result) {
      ASSERT_TRUE(r.ok()) << c.candidate;
      EXPECT_EQ(*r, *c.result) << c.candidate;
    } else {
      ASSERT_FALSE(r.ok()) << c.candidate;
      EXPECT_EQ(r.error().kind, PathError::Kind::OutsideRoot) << c.candidate;
      // The error keeps the candidate as it was passed, not its resolved form.
      EXPECT_EQ(r.error().text, c.candidate.native());
    }
  }
}

TEST_F(PathGuardTest, MissingRootAndNulAreIoErrors) {
  // Without a real root there is nothing to compare with, so this is an I/O error and not
  // OutsideRoot.
  auto gone = resolve_storage_path(base.path() / "gone", "a.md");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind, PathError::Kind::Io);
  EXPECT_EQ(path_error_to_app_error(gone.error()).code, ErrorCode::NotFound);

  // The length 11 keeps the NUL and what follows it. A system call would stop at the NUL and see
  // only "a" below the root, so the path must be refused as a whole.
  auto nul = path_guard(root, stdfs::path(root.native() + std::string("/a\0/../../x", 11)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind, PathError::Kind::Io);
  EXPECT_EQ(path_error_to_app_error(nul.error()).code, ErrorCode::InvalidInput);
}

TEST_F(PathGuardTest, UnreadableAncestorIsNoPermission) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // Both outer folders are opened to everyone, so that "private" alone can cause the refusal.
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  stdfs::create_directories(root / "private" / "inner");
  // Mode 0700 lets the other user see "private" but look up nothing in it. That failure must not
  // be read as "inner" being missing, or the rest would simply be appended.
  ASSERT_EQ(::chmod((root / "private").c_str(), 0700), 0);
  // The result comes back as a number: 200 means the path was resolved and 201 an error of the
  // wrong kind, so a failed comparison shows which happened.
  int code = vellox::testing::run_as_nobody_code([&] {
    auto r = resolve_storage_path(root, "private/inner/a.md");
    if (r.ok()) return 200;
    if (r.error().kind != PathError::Kind::Io) return 201;
    return static_cast<int>(path_error_to_app_error(r.error()).code);
  });
  EXPECT_EQ(code, static_cast<int>(ErrorCode::NoPermission));
}

// ---------------------------------------------------------------------------
// canonicalize_partial and the relations

TEST_F(PathGuardTest, CanonicalizePartial) {
  // An empty path is an error and does not stand for the current folder.
  auto empty = canonicalize_partial("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(empty.error().display(), "cannot make an empty path absolute");

  auto nul = canonicalize_partial(stdfs::path(std::string("/tmp/a\0b", 8)));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), IoKind::InvalidInput);
  EXPECT_NE(nul.error().display().find("NUL"), std::string::npos);

  // The existing part is resolved and the missing part appended, without the "." and the doubled
  // and trailing slashes.
  auto partial = canonicalize_partial(root.native() + "/./new//deeper/");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(*partial, canon_root / "new" / "deeper");

  // A relative path is taken from the current folder.
  const auto old_cwd = stdfs::current_path();
  // The current folder belongs to the whole process, so it is put back right after the call,
  // before an ASSERT can leave the test.
  stdfs::current_path(root);
  auto relative = canonicalize_partial("x/y.md");
  stdfs::current_path(old_cwd);
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative, canon_root / "x" / "y.md");

  // A file in the middle: the rest is appended unchanged.
  write_bytes(root / "f.md", "x");
  // Looking below a regular file fails differently from looking up a missing name, but must be
  // handled the same way.
  auto below_file = canonicalize_partial(root / "f.md" / "child");
  ASSERT_TRUE(below_file.ok());
  EXPECT_EQ(*below_file, canon_root / "f.md" / "child");

  // Links that go round in circles.
  stdfs::create_symlink(root / "loop-b", root / "loop-a");
  stdfs::create_symlink(root / "loop-a", root / "loop-b");
  // A loop has no real path, so this is an error and "x" is not appended to the link.
  EXPECT_FALSE(canonicalize_partial(root / "loop-a" / "x").ok());
}

TEST(PathRelations, StartsWithPathIsExactByComponents) {
  struct Case {
    const char* path;
    const char* base;
    bool inside;
  };
  // Whole components are compared, case included: "/ab" is not in "/a", while a path is inside
  // itself and extra slashes do not count.
  const Case cases[] = {
      {"/a/b", "/a", true},   {"/a", "/a", true},      {"/a/", "/a", true},     {"/a//b", "/a/", true},
      {"/a", "/", true},      {"/", "/", true},        {"/ab", "/a", false},    {"/a", "/a/b", false},
      {"/A/b", "/a", false},  {"/a/B", "/a/b", false}, {"/메모/x", "/메모", true}, {"a/b", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_with_path(c.path, c.base), c.inside) << c.path << " in " << c.base;
}

TEST(PathRelations, ParseAbsolutePathArg) {
  auto ok = parse_absolute_path_arg("/home/user/백업");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, stdfs::path("/home/user/백업"));
  // Only a leading slash makes a path absolute here: drive letters are ordinary text and "~" is
  // not expanded.
  for (const char* text : {"home/user", "", "./x", "C:\\Users", "C:x", "~/x"}) {
    auto r = parse_absolute_path_arg(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(r.error().message, "알 수 없는 오류가 발생했습니다");
    EXPECT_EQ(r.error().detail, std::string("절대 경로가 아닙니다: ") + text);
  }
  // This text does start with a slash; the NUL alone makes it invalid.
  auto nul = parse_absolute_path_arg(std::string_view("/a\0b", 4));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().code, ErrorCode::InvalidInput);
}

TEST_F(PathGuardTest, CompareNesting) {
  stdfs::create_directories(base.path() / "Memo2");
  stdfs::create_directories(base.path() / "memo");
  stdfs::create_directories(root / "sub");
  stdfs::create_directory_symlink(root, base.path() / "alias");
  const auto b = base.path();
  struct Case {
    stdfs::path a;
    stdfs::path b;
    PathRelation relation;
  };
  // The relation is read from the first path to the second: Inside means that the first lies below
  // the second. Links are resolved first, so "alias" is the Same as the root, and a folder that
  // does not exist yet can still be Inside.
  const Case cases[] = {
      {root, root.native() + "/", PathRelation::Same},
      {root, b / "alias", PathRelation::Same},
      {root / "sub", root, PathRelation::Inside},
      {root / "not-yet" / "deep", root, PathRelation::Inside},
      {root, root / "sub", PathRelation::Contains},
      {root, b / "Memo2", PathRelation::Apart},
      {root, b / "memo", PathRelation::Apart},
  };
  for (const auto& c : cases) {
    auto r = compare_path_nesting(c.a, c.b);
    ASSERT_TRUE(r.ok()) << c.a << " vs " << c.b;
    EXPECT_EQ(*r, c.relation) << c.a << " vs " << c.b;
  }
  // The error of canonicalize_partial comes through; an empty path is not reported as Apart.
  auto empty = compare_path_nesting(root, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "cannot make an empty path absolute");
}

}  // namespace
}  // namespace vellox::storage
