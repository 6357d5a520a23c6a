// The answers of the memoimg scheme: every status with its cause, and the
// two headers of a successful answer, as the shell hands requests over.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/memoimg.h"
#include "images/store.h"
#include "support/image_samples.h"
#include "support/path_swapper.h"
#include "support/privileges.h"
#include "support/scoped_env.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

Headers ok_headers(const std::string& type) { return {{"Content-Type", type}, {"Cache-Control", "max-age=3600"}}; }

class Memoimg : public testing::StorageTest {
 protected:
  Memoimg() : testing::StorageTest(testing::StorageOptions{}.recorded("store", "memoimg-test-id")) {}
};

TEST_F(Memoimg, StatusesAndHeaders) {
  const std::string png = testing::png_bytes(testing::gradient(4, 3));
  const std::string jpeg = testing::jpeg_bytes(5, 5);
  const std::string bmp = testing::bmp_sample({40, 24, 0, 4, 2}).bytes;
  put(".assets/x.png", png);
  put(".assets/photo.png", jpeg);  // the bytes decide the type
  put(".assets/notes.txt", "plain text");
  put(".assets/small.bmp", bmp);
  put(".assets/한.png", png);
  put(".assets/a+b.png", png);
  // Names the preview copies cannot be named after (their stem holds a dot):
  // a picture still shows, at full size however wide it is.
  const std::string wide = testing::png_bytes(testing::gradient(1700, 2));
  put(".assets/사진.2024.png", wide);
  put(".assets/.png", png);
  put(".assets/a.b.txt", "plain text");
  mkdirs({".assets/folder.png"});
  put("outside.png", png);
  fs::create_symlink(root / "outside.png", root / ".assets/escape.png");

  struct Case {
    std::string path;
    int status;
    std::string type;  // for 200
    std::string body;  // for 200
  };
  const std::vector<Case> cases = {
      {"preview/x.png", 200, "image/png", png},
      {"/preview/x.png", 200, "image/png", png},
      {"preview%2Fx.png", 200, "image/png", png},
      {"original/x.png", 200, "image/png", png},
      {"original/photo.png", 200, "image/jpeg", jpeg},
      {"original/notes.txt", 200, "application/octet-stream", "plain text"},
      {"preview/notes.txt", 415, "", ""},
      {"preview/small.bmp", 200, "image/bmp", bmp},
      {"preview/%EC%82%AC%EC%A7%84.2024.png", 200, "image/png", wide},
      {"preview/.png", 200, "image/png", png},
      {"preview/a.b.txt", 415, "", ""},
      {"original/%ED%95%9C.png", 200, "image/png", png},
      {"original/a+b.png", 200, "image/png", png},
      {"Preview/x.png", 400, "", ""},
      {"thumb/x.png", 400, "", ""},
      {"original", 400, "", ""},
      {"original/", 400, "", ""},
      {"original/sub/x.png", 400, "", ""},
      {"original/..", 400, "", ""},
      {"original/%2e%2e", 400, "", ""},
      {"original/a%5Cb.png", 400, "", ""},
      {"original/C:x.png", 400, "", ""},
      {"original/%00.png", 400, "", ""},
      {"original/x%zz.png", 400, "", ""},
      {"original/x%4", 400, "", ""},
      {"original/%ff.png", 400, "", ""},
      {"original/missing.png", 404, "", ""},
      {"original/folder.png", 404, "", ""},
      {"original/escape.png", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = images::serve_memoimg_request(c.path);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.headers, ok_headers(c.type));
      EXPECT_EQ(answer.body, c.body);
    } else {
      EXPECT_TRUE(answer.headers.empty());
      EXPECT_TRUE(answer.body.empty());
    }
  }
}

// Another program swaps the image folder with a link to a folder outside
// that holds images under the same names, over and over, while the pages
// load images. The inside images are small, the outside ones wide: any
// preview made is of an outside image. No answer ever holds outside bytes or
// a preview, and no preview is cached.
TEST_F(Memoimg, AnImageFolderSwappedForALinkOutsideNeverServesOutsideBytes) {
  const fs::path outside = place("outside");
  const std::vector<std::string> names = {"a.png", "b.png", "c.png", "d.png"};
  std::set<std::string> outside_images;
  for (std::size_t i = 0; i < names.size(); ++i) {
    put(".assets/" + names[i], testing::png_bytes(testing::gradient(3 + i, 3)));
    const std::string wide = testing::png_bytes(testing::gradient(1700 + i, 2));
    testing::write_bytes(outside / names[i], wide);
    outside_images.insert(wide);
  }
  fs::create_directory_symlink(outside, root / ".assets-swap");
  const auto outside_before = testing::tree_snapshot(outside);

  long swaps_during_requests = 0;
  int served = 0;
  {
    testing::PathSwapper swapper(root / ".assets", root / ".assets-swap");
    // On a busy machine the swapping thread may get no turn while the
    // requests run: they go on until a swap has fallen inside one.
    for (int i = 0; i < 20000 && (i < 2000 || swaps_during_requests == 0); ++i) {
      const std::string path = (i % 2 ? "preview/" : "original/") + names[(i / 2) % names.size()];
      const long swaps_before = swapper.swaps();
      const auto answer = images::serve_memoimg_request(path);
      swaps_during_requests += swapper.swaps() - swaps_before;
      ASSERT_EQ(outside_images.count(answer.body), 0u) << "request " << i << ", " << path << ": an outside image";
      ASSERT_NE(answer.headers, ok_headers("image/webp")) << "request " << i << ", " << path << ": a preview";
      if (answer.status == 200) ++served;
    }
    swapper.stop();
  }
  EXPECT_GT(swaps_during_requests, 0) << "the folder never changed while a request ran";
  EXPECT_GT(served, 0) << "no request found the image folder in place";
  for (const auto& name : names) {
    const std::string stem = name.substr(0, name.size() - 4);
    EXPECT_FALSE(fs::exists(dirs.cache() / "Vellox/cache/memoimg-test-id/thumbs" / (stem + "_1600.webp")))
        << "a preview of the outside " << name << " was cached";
  }
  EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
}

TEST_F(Memoimg, AWideImageIsPreviewedThroughItsThumbnail) {
  put(".assets/wide.bmp", testing::bmp_sample({40, 24, 0, 1700, 3}).bytes);
  const auto answer = images::serve_memoimg_request("preview/wide.bmp");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers, ok_headers("image/webp"));
  EXPECT_TRUE(fs::is_regular_file(dirs.cache() / "Vellox/cache/memoimg-test-id/thumbs/wide_1600.webp"));
  // The original route still sends the file itself.
  EXPECT_EQ(images::serve_memoimg_request("original/wide.bmp").headers, ok_headers("image/bmp"));
}

TEST_F(Memoimg, WithoutAssetsEveryImageIsMissing) {
  EXPECT_EQ(images::serve_memoimg_request("preview/x.png").status, 404);
  EXPECT_EQ(images::serve_memoimg_request("original/x.png").status, 404);
}

TEST_F(Memoimg, AFileThatCannotBeReadIs500) {
  put(".assets/locked.png", testing::png_bytes(testing::gradient(2, 2)));
  fs::permissions(dirs.home(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root / ".assets/locked.png", fs::perms::none);
  const std::string status = testing::run_as_nobody([] {
    return std::to_string(images::serve_memoimg_request("original/locked.png").status);
  });
  EXPECT_EQ(status, "500");
}

TEST_F(Memoimg, WithoutTheUserFoldersOrAStorageItIsUnavailable) {
  put(".assets/x.png", testing::png_bytes(testing::gradient(2, 2)));
  {
    // No cache folder: every request, even a malformed one, is 503.
    testing::ScopedEnv cache("XDG_CACHE_HOME", "");
    testing::ScopedEnv home("HOME", "");
    EXPECT_EQ(images::serve_memoimg_request("original/x.png").status, 503);
    EXPECT_EQ(images::serve_memoimg_request("nonsense").status, 503);
  }
  fs::remove(config_file());
  EXPECT_EQ(images::serve_memoimg_request("original/x.png").status, 503);
  EXPECT_EQ(images::serve_memoimg_request("nonsense").status, 400);
}

}  // namespace
}  // namespace vellox
