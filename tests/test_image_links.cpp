#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memo/format.h"
#include "platform/root_folder.h"
#include "storage/image_links.h"
#include "support/temp_dir.h"

namespace vellox::storage {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

TEST(UrlScheme, Table) {
  struct Case {
    std::string target;
    bool scheme;
  };
  const Case cases[] = {
      {"https://example.com/a.png", true}, {"data:image/png;base64,AAAA", true},
      {"C:\\images\\a.png", true},         {"file:///x.png", true},
      {"a+b-c.d:x", true},                 {"./a:b.png", false},
      {"1x:y", false},                     {":x", false},
      {"x.png", false},                    {"a_b:c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_url_scheme(c.target), c.scheme) << c.target;
}

TEST(Segments, SplitAndMemoFolders) {
  EXPECT_EQ(split_path_segments("a/b/c.md"), (Segments{"a", "b", "c.md"}));
  EXPECT_EQ(split_path_segments(""), Segments{});
  EXPECT_EQ(memo_folder_segments("a\\b/c.md"), (Segments{"a\\b"}));
  EXPECT_EQ(memo_folder_segments("f:x/c.md"), (Segments{"f:x"}));
  EXPECT_EQ(memo_folder_segments("m.md"), Segments{});
  EXPECT_EQ(memo_folder_segments("a//m.md"), std::nullopt);
  EXPECT_EQ(memo_folder_segments("../m.md"), std::nullopt);
}

TEST(Rebase, Table) {
  struct Case {
    std::string old_path;
    std::string new_path;
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      // One level deeper and back again.
      {"a/b.md", "c/d/b.md", "![x](../.assets/x.png)", "![x](../../.assets/x.png)"},
      {"c/d/b.md", "a/b.md", "![x](../../.assets/x.png)", "![x](../.assets/x.png)"},
      // A backslash is part of a name, in the memo's path and in the link:
      // the link keeps leading to the same file.
      {"a/b.md", "c/d/b.md", "![x](..\\.assets\\x.png)", "![x](../../a/..\\.assets\\x.png)"},
      {"x\\y/m.md", "m.md", "![](p.png)", "![](x\\y/p.png)"},
      {"m.md", "z/m.md", "![](x\\y/p.png)", "![](../x\\y/p.png)"},
      {"a\\m.md", "b/m.md", "![](.assets/x.png)", "![](../.assets/x.png)"},
      // A first name with a colon gets "./", so that it reads as no scheme.
      {"f:x/m.md", "m.md", "![](p.png)", "![](./f:x/p.png)"},
      {"m.md", "z/m.md", "![](./f:x/p.png)", "![](../f:x/p.png)"},
      {"f:x/m.md", "f:x/z/m.md", "![](../.assets/x.png)", "![](../../.assets/x.png)"},
      // Between sibling folders.
      {"A/m.md", "B/m.md", "![사진](./x.png)", "![사진](../A/x.png)"},
      {"A/m.md", "B/m.md", "![](sub/x.png)", "![](../A/sub/x.png)"},
      {"A/m.md", "m.md", "![](x.png)", "![](A/x.png)"},
      {"m.md", "a/m.md", "![](.assets/x.png)", "![](../.assets/x.png)"},
      {"a/b/m.md", "a/c/m.md", "![](../../.assets/x.png)", "![](../../.assets/x.png)"},
      // On Linux "A" and "a" are two folders: a link into the old folder must
      // follow it, a link into .assets is unchanged.
      {"A/m.md", "a/m.md", "![](x.png)", "![](../A/x.png)"},
      {"A/m.md", "a/m.md", "![](../.assets/x.png)", "![](../.assets/x.png)"},
      // Left alone: above the root, schemes, absolute targets.
      {"a/b.md", "c/d/b.md", "![x](../../x.png)", "![x](../../x.png)"},
      {"a/b.md", "c/d/b.md", "![x](https://e.com/x.png)", "![x](https://e.com/x.png)"},
      {"a/b.md", "c/d/b.md", "![x](C:\\x.png)", "![x](C:\\x.png)"},
      {"a/b.md", "c/d/b.md", "![x](/x.png)", "![x](/x.png)"},
      {"a/b.md", "c/d/b.md", "![x](\\x.png)", "![x](\\x.png)"},
      // A target that resolves to nothing.
      {"m.md", "a/m.md", "![x](./)", "![x](./)"},
      // Not image lines.
      {"a/b.md", "c/d/b.md", " ![x](../x.png)", " ![x](../x.png)"},
      {"a/b.md", "c/d/b.md", "![x](../x.png) 뒤", "![x](../x.png) 뒤"},
      {"a/b.md", "c/d/b.md", "../.assets/x.png", "../.assets/x.png"},
      // Paths that break the rules leave everything as it was.
      {"../b.md", "c/b.md", "![x](x.png)", "![x](x.png)"},
      {"a/b.md", "c//b.md", "![x](x.png)", "![x](x.png)"},
      // The memo stays in its folder: nothing is rewritten, not even "./".
      {"a/b.md", "a/c.md", "![x](./x.png)", "![x](./x.png)"},
  };
  for (const auto& c : cases) {
    Lines out = rebase_image_links(c.old_path, c.new_path, std::nullopt, {"제목", c.line});
    EXPECT_EQ(out, (Lines{"제목", c.expected})) << c.old_path << " -> " << c.new_path << ": " << c.line;
  }
}

TEST(Rebase, FolderRemap) {
  const FolderRemap remap{{"A", "B"}, {"C", "B"}};
  Lines lines = {"![](x.png)", "![](../../.assets/x.png)", "![](../y.png)", "![](../B2/z.png)"};
  Lines out = rebase_image_links("A/B/m.md", "C/B/m.md", remap, lines);
  // x.png moved along with its folder; y.png stayed in A; B2 is another folder.
  EXPECT_EQ(out, (Lines{"![](x.png)", "![](../../.assets/x.png)", "![](../../A/y.png)", "![](../../A/B2/z.png)"}));

  // With a remap, a memo that keeps its relative place is still walked.
  Lines same = rebase_image_links("A/B/m.md", "A/B/m.md", FolderRemap{{"A"}, {"D"}}, {"![](../x.png)"});
  EXPECT_EQ(same, (Lines{"![](../../D/x.png)"}));
}

TEST(AssetLink, Table) {
  struct Case {
    std::string memo;
    std::string name;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {"a/b/m.md", "x.png", "../../.assets/x.png"},
      {"m.md", "x.png", ".assets/x.png"},
      {"a\\m.md", "x.png", ".assets/x.png"},  // a memo at the top
      {"f:x/m.md", "x.png", "../.assets/x.png"},
      {"m.md", "..", std::nullopt},
      {"m.md", " . ", std::nullopt},
      {"m.md", "\xE3\x80\x80", std::nullopt},  // U+3000
      {"m.md", "a/b.png", std::nullopt},
      {"m.md", "a\\b.png", std::nullopt},
      {"m.md", "c:x.png", std::nullopt},
      {"m.md", "", std::nullopt},
      {"../m.md", "x.png", std::nullopt},
      {"m.md", ".x.png", ".assets/.x.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_link_for_memo(c.memo, c.name), c.link) << c.memo << " " << c.name;
}

TEST(LinkedNames, OncePerMemoLowerCasedWithoutFolders) {
  Lines lines = {
      "# 제목",
      "![](../.assets/X.PNG)",
      "![](x.png)",
      "![](a/)",
      "![](https://e.com/web.png)",
      "![](..\\다른\\Ä.png)",
      "![](/abs/b.png)",
      "본문 ![](c.png)",
  };
  EXPECT_EQ(linked_image_names(lines), (std::vector<std::string>{"x.png", "ä.png", "b.png"}));

  LinkedImageNameCursor cursor(lines);
  EXPECT_EQ(next_linked_image_name(cursor), "x.png");
  EXPECT_EQ(next_linked_image_name(cursor), "ä.png");
  EXPECT_EQ(next_linked_image_name(cursor), "b.png");
  EXPECT_EQ(next_linked_image_name(cursor), std::nullopt);
  EXPECT_EQ(next_linked_image_name(cursor), std::nullopt);
}

class CollectImages : public ::testing::Test {
 protected:
  void memo(const std::string& rel, const std::string& image) {
    testing::write_bytes(dir_ / rel, "# m\r\n![](" + image + ")\r\n");
  }
  fs::path root() const { return dir_.path(); }
  testing::TempDir dir_;
  testing::TempDir outside_;
  // The folder plays a storage: the walk runs beneath it.
  std::shared_ptr<const platform::RootFolder> folder_ = platform::RootFolder::open(dir_.path()).value();
};

TEST_F(CollectImages, WalksTheTreeAndCountsWhatItCannotRead) {
  memo("top.md", ".assets/Top.PNG");
  memo("a/b/deep.MD", "../../.assets/deep.png");
  memo(".hidden/h.md", "../.assets/hidden.png");
  memo("notes.txt", "text.png");
  memo(".assets/inside.md", "store.png");
  memo(".ASSETS/other-case.md", "other-case.png");
  memo("excluded/e.md", "../.assets/excluded.png");
  memo("plain/p.md", "plain.png");
  // Links are not followed, whether they lead to a folder or to a memo.
  testing::write_bytes(outside_ / "o.md", "![](via-link.png)\r\n");
  fs::create_directory_symlink(outside_.path(), root() / "link");
  fs::create_symlink(outside_ / "o.md", root() / "link.md");
  // Bytes that no memo decoding accepts.
  const std::string bad = "\xC3\x28\x80";
  ASSERT_FALSE(memo::decode_memo_text(bad).has_value());
  testing::write_bytes(root() / "a/broken.md", bad);

  LinkedImages result;
  result.names.insert("earlier.png");
  collect_linked_image_names(*folder_, root(), root() / "excluded", result);

  EXPECT_EQ(result.names, (std::set<std::string>{"earlier.png", "top.png", "deep.png", "hidden.png",
                                                 "other-case.png", "plain.png"}));
  EXPECT_EQ(result.unreadable, 1u);
}

TEST_F(CollectImages, ExcludedFolderMatchesExactlyAndMissingFolderCounts) {
  memo("Excluded/e.md", "kept.png");
  memo("excluded/e.md", "skipped.png");
  LinkedImages result;
  collect_linked_image_names(*folder_, root(), root() / "excluded/", result);
  EXPECT_EQ(result.names, (std::set<std::string>{"kept.png"}));
  EXPECT_EQ(result.unreadable, 0u);

  collect_linked_image_names(*folder_, root() / "없음", std::nullopt, result);
  EXPECT_EQ(result.unreadable, 1u);
}

}  // namespace
}  // namespace vellox::storage
