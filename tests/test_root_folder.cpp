// Paths below an anchored root folder: links that stay inside work, in
// every spelling; any step that leads out fails with OutsideRoot, and the
// file calls on such a path touch nothing outside.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/root_folder.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;

class RootFolderTest : public ::testing::Test {
 protected:
  RootFolderTest() {
    root = fs::canonical(temp.path()) / "root";
    outside = fs::canonical(temp.path()) / "outside";
    fs::create_directories(root / "a/b");
    fs::create_directories(outside);
    testing::write_bytes(root / "a/b/in.txt", "inside");
    testing::write_bytes(outside / "in.txt", "outside");
    fs::create_directory_symlink("a/b", root / "rel-in");
    fs::create_directory_symlink(root / "a/b", root / "abs-in");
    fs::create_directory_symlink("../outside", root / "rel-out");
    fs::create_directory_symlink(outside, root / "abs-out");
    fs::create_directory_symlink(root / "abs-out", root / "abs-to-out-link");
    auto opened = pf::RootFolder::open(root);
    EXPECT_TRUE(opened);
    pf::anchor_paths_below(*opened);
  }
  ~RootFolderTest() override { pf::anchor_paths_below(nullptr); }

  testing::TempDir temp;
  fs::path root, outside;
};

TEST_F(RootFolderTest, LinksInsideWorkAndLinksOutFail) {
  struct Case {
    const char* rel;
    bool inside;
  };
  for (const Case& c : {Case{"a/b/in.txt", true}, Case{"rel-in/in.txt", true}, Case{"abs-in/in.txt", true},
                        Case{"a/../a/b/in.txt", true}, Case{"rel-out/in.txt", false}, Case{"abs-out/in.txt", false},
                        Case{"abs-to-out-link/in.txt", false}, Case{"../outside/in.txt", false}}) {
    SCOPED_TRACE(c.rel);
    const fs::path path = root.native() + "/" + c.rel;
    auto read = pf::read_file(path);
    if (c.inside) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, "inside");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), IoKind::OutsideRoot);
    EXPECT_EQ(read.error().display(), "저장 폴더 밖으로 이어지는 링크를 지나는 경로입니다");
    const fs::path beside = path.parent_path() / "new.txt";
    EXPECT_EQ(pf::write_new_file(beside, "x").error().kind(), IoKind::OutsideRoot);
    EXPECT_EQ(pf::move_no_replace(path, root / "taken.txt").error().kind(), IoKind::OutsideRoot);
    EXPECT_EQ(pf::remove_file(path).error().kind(), IoKind::OutsideRoot);
    EXPECT_EQ(pf::create_dir(path.parent_path() / "d").error().kind(), IoKind::OutsideRoot);
    EXPECT_EQ(pf::list_dir(path.parent_path()).error().kind(), IoKind::OutsideRoot);
    EXPECT_FALSE(pf::exists(path));
  }
  EXPECT_EQ(testing::read_bytes(outside / "in.txt"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// A link named where a folder is to be made does not count as that folder
// when it leads out.
TEST_F(RootFolderTest, AFolderNameTakenByALinkOutIsNoFolder) {
  EXPECT_EQ(pf::create_dir(root / "abs-out").error().kind(), IoKind::OutsideRoot);
  EXPECT_EQ(pf::create_dir(root / "abs-in").error().kind(), IoKind::AlreadyExists);
  EXPECT_FALSE(pf::is_directory(root / "abs-out"));
  EXPECT_TRUE(pf::is_directory(root / "abs-in"));
}

// Paths outside the root and the root itself are taken as they are.
TEST_F(RootFolderTest, PathsNotBelowTheRootAreUntouched) {
  EXPECT_EQ(*pf::read_file(outside / "in.txt"), "outside");
  EXPECT_TRUE(pf::is_directory(root));
  ASSERT_TRUE(pf::write_new_file(outside / "beside.txt", "b"));
  EXPECT_EQ(testing::read_bytes(outside / "beside.txt"), "b");
}

// Renaming the root itself ends the anchoring: its descriptor would follow
// the folder to its new name.
TEST_F(RootFolderTest, MovingTheRootEndsTheAnchoring) {
  const fs::path moved = root.parent_path() / "moved";
  ASSERT_TRUE(pf::move_no_replace(root, moved));
  EXPECT_EQ(pf::anchored_root(), nullptr);
  EXPECT_FALSE(pf::exists(root / "a/b/in.txt"));
  EXPECT_TRUE(pf::exists(moved / "a/b/in.txt"));
}

}  // namespace
}  // namespace vellox
