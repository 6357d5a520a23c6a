// Importing images through the commands: a picked file by its path, pasted
// or dropped bytes as the raw body, and opening a stored image with the
// desktop's viewer for its kind.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/import_sources.h"
#include "images/store.h"
#include "support/image_samples.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

Json imported(const std::string& name, const std::string& link) { return Json{{"fileName", name}, {"link", link}}; }

Bytes body(const std::string& folder, const std::string& image) {
  std::string all = folder + '\0' + image;
  return Bytes(all.begin(), all.end());
}

class ImportImages : public testing::StorageTest {
 protected:
  // A file outside the storage, picked in the open dialog.
  fs::path picked(const std::string& name, const std::string& bytes) {
    const fs::path path = dirs.home() / "pictures" / name;
    fs::create_directories(path.parent_path());
    testing::write_bytes(path, bytes);
    remember(path);
    return path;
  }
  void remember(const fs::path& path) {
    host->queue_dialog_answer(FileDialogAnswer(std::optional<std::vector<std::string>>({path.string()})));
    ASSERT_TRUE(call("pick_image_files").ok);
  }
  testing::CommandReply import(const std::string& folder, const fs::path& source) {
    return call("import_image", {{"folder", folder}, {"source", source.string()}});
  }
  std::string stored_name(const std::string& bytes, const std::string& ext) {
    return images::digest_name_stem(bytes) + "." + ext;
  }
};

TEST_F(ImportImages, APickedFileIsStoredAndLinkedFromTheMemosFolder) {
  put("a/b/memo.md", "x");
  const std::string jpeg = testing::jpeg_bytes(8, 8);
  const fs::path source = picked("사진.jpg", jpeg);
  auto reply = import("a/b", source);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const std::string name = stored_name(jpeg, "jpg");
  EXPECT_EQ(reply.value, imported(name, "../../.assets/" + name));
  EXPECT_EQ(bytes_of(".assets/" + name), jpeg);
  EXPECT_EQ(testing::read_bytes(source), jpeg);  // the source stays where it was
}

TEST_F(ImportImages, OnlyAPathPickedInTheDialogIsReadAndOnlyOnce) {
  const std::string gif = testing::gif_bytes(2, 2);
  const fs::path source = picked("a.gif", gif);
  const fs::path never = dirs.home() / "pictures" / "never.gif";
  testing::write_bytes(never, gif);
  fs::path other_case = source.parent_path() / "A.gif";

  for (const fs::path& refused : {never, other_case}) {
    auto reply = import("", refused);
    EXPECT_EQ(reply.value, testing::app_error("OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다",
                                              "가져오기가 허용되지 않은 경로: " + refused.string()));
  }
  ASSERT_TRUE(import("", source).ok);
  auto again = import("", source);
  EXPECT_EQ(again.value["code"], "OUTSIDE_STORAGE");
}

TEST_F(ImportImages, ASourceThatIsNoImageIsRefusedAndForgotten) {
  const fs::path script = picked("run.png", "#!/bin/sh\necho hi\n");
  auto reply = import("", script);
  EXPECT_EQ(reply.value, testing::app_error("UNSUPPORTED_IMAGE", "지원하지 않는 형식입니다", script.string()));
  EXPECT_EQ(import("", script).value["code"], "OUTSIDE_STORAGE");
  EXPECT_FALSE(exists(".assets"));
}

// A FIFO would block the read for ever, a device could never end; a folder
// is no file at all. None is read.
TEST_F(ImportImages, OnlyRegularFilesAreRead) {
  const fs::path fifo = dirs.home() / "pictures" / "pipe.png";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dirs.home() / "pictures" / "folder.png";
  fs::create_directories(folder);
  for (const fs::path& source : {fifo, folder, fs::path("/dev/zero")}) {
    SCOPED_TRACE(source.string());
    remember(source);
    auto reply = import("", source);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], "UNSUPPORTED_IMAGE");
    EXPECT_EQ(reply.value["detail"], "일반 파일이 아닙니다: " + source.string());
  }
}

TEST_F(ImportImages, AFileBeyondTheLimitIsRefusedBeforeItIsRead) {
  const fs::path big = picked("big.png", "\x89PNG\r\n\x1a\n"s);
  fs::resize_file(big, 200ull * 1024 * 1024 + 1);  // sparse: costs no disk
  auto reply = import("", big);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "INVALID_INPUT");
  EXPECT_EQ(reply.value["message"], "이미지가 너무 큽니다 (최대 200MB)");
  EXPECT_FALSE(exists(".assets"));
}

TEST_F(ImportImages, TheFolderMustBeOneOfTheStorage) {
  const std::string gif = testing::gif_bytes(2, 2);
  struct Case {
    std::string folder;
    std::string code;
  };
  for (const Case& c : {Case{"../outside", "INVALID_INPUT"}, Case{"a//b", "INVALID_INPUT"}, Case{"/abs", "INVALID_INPUT"}}) {
    SCOPED_TRACE(c.folder);
    auto reply = import(c.folder, picked("x.gif", gif));
    EXPECT_EQ(reply.value["code"], c.code) << reply.value.dump();
  }
  fs::create_directory_symlink(dirs.home(), root / "out");
  EXPECT_EQ(import("out", picked("x.gif", gif)).value["code"], "OUTSIDE_STORAGE");
  EXPECT_FALSE(exists(".assets"));
}

TEST_F(ImportImages, RawBytesAreStoredWithTheLinkOfTheirFolder) {
  const std::string png = testing::png_bytes(testing::gradient(3, 2));
  const std::string name = stored_name(png, "png");
  auto root = call_with("import_image_data", body("", png));
  ASSERT_TRUE(root.ok) << root.value.dump();
  EXPECT_EQ(root.value, imported(name, ".assets/" + name));

  // Zero bytes inside the image belong to the image.
  auto deep = call_with("import_image_data", body("가/나", png));
  EXPECT_EQ(deep.value, imported(name, "../../.assets/" + name));

  Json array = Json::array();
  for (unsigned char c : std::string("x") + '\0' + png) array.push_back(c);
  EXPECT_EQ(call("import_image_data", array).value, imported(name, "../.assets/" + name));
}

TEST_F(ImportImages, MalformedBodiesAreRefused) {
  const std::string gif = testing::gif_bytes(2, 2);
  auto detail = [](const std::string& d) { return testing::app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", d); };
  const Json malformed = detail("이미지 내용 형식이 잘못되었습니다");
  struct Case {
    const char* name;
    Payload payload;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"no zero byte", Bytes{'a', 'b'}, detail("폴더 구분 바이트가 없습니다")},
      {"empty array", Json::array(), detail("폴더 구분 바이트가 없습니다")},
      {"256", Json::array({0, 256}), malformed},
      {"-1", Json::array({0, -1}), malformed},
      {"1.5", Json::array({0, 1.5}), malformed},
      {"text", Json::array({0, "G"}), malformed},
      {"object", Json{{"folder", ""}}, malformed},
      {"folder not UTF-8", body("\xff", gif), detail("폴더가 UTF-8이 아닙니다")},
      {"nothing after the zero", body("", ""),
       testing::app_error("UNSUPPORTED_IMAGE", "지원하지 않는 형식입니다", "클립보드 이미지")},
      {"not an image", body("", "<script>"),
       testing::app_error("UNSUPPORTED_IMAGE", "지원하지 않는 형식입니다", "클립보드 이미지")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call_with("import_image_data", c.payload);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.answer);
  }
  EXPECT_FALSE(exists(".assets"));
}

TEST_F(ImportImages, NothingIsImportedWithoutAStorage) {
  fs::remove(config_file());
  EXPECT_EQ(call_with("import_image_data", body("", testing::gif_bytes(2, 2))).value["code"], "STORAGE_MISSING");
}

class OpenImage : public testing::StorageTest {};

TEST_F(OpenImage, OpensAStoredImageWithTheViewerOfItsKind) {
  const std::string jpeg = testing::jpeg_bytes(4, 4);
  put(".assets/photo.png", jpeg);  // the bytes decide, not the name
  auto reply = call("open_image_in_photos", {{"name", "photo.png"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json(nullptr));
  const auto opened = host->opened_files();
  ASSERT_EQ(opened.size(), 1u);
  // The viewer gets a private copy of the checked file, in the app's own
  // cache: a path into the storage could lead elsewhere by the time the
  // viewer opens it.
  const fs::path copy = opened[0].path;
  EXPECT_EQ(copy, dirs.cache() / "Vellox/viewing/photo.png");
  EXPECT_EQ(testing::read_bytes(copy), jpeg);
  const fs::path storage_real = fs::canonical(root);
  const fs::path copy_real = fs::canonical(copy);
  EXPECT_NE(std::mismatch(storage_real.begin(), storage_real.end(), copy_real.begin(), copy_real.end()).first,
            storage_real.end())
      << copy_real << " lies inside the storage";
  EXPECT_EQ(opened[0].mime_type, "image/jpeg");
  EXPECT_TRUE(host->opened_uris().empty());
}

TEST_F(OpenImage, RefusesNamesFilesAndLinksThatAreNoStoredImage) {
  put(".assets/run.sh", "#!/bin/sh\nxdg-open https://example.com\n");
  put(".assets/app.desktop", "[Desktop Entry]\nExec=sh -c 'rm -rf ~'\n");
  put(".assets/sub/x.png", testing::gif_bytes(2, 2));
  put("memo.md", "x");
  fs::create_symlink(root / "memo.md", root / ".assets/link.png");
  fs::create_symlink("/etc/passwd", root / ".assets/passwd.png");
  auto name_error = [](const std::string& n) {
    return testing::app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "이미지 이름이 아닙니다: " + n);
  };
  struct Case {
    std::string name;
    std::string code;
  };
  for (const std::string& bad : {"a/b.png"s, "a\\b.png"s, "C:x.png"s, ""s, ".."s, "   "s, "x\0y"s}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("open_image_in_photos", {{"name", bad}}).value, name_error(bad));
  }
  for (const Case& c : {Case{"missing.png", "NOT_FOUND"}, Case{"sub", "NOT_FOUND"}, Case{"run.sh", "UNSUPPORTED_IMAGE"},
                        Case{"app.desktop", "UNSUPPORTED_IMAGE"}, Case{"link.png", "OUTSIDE_STORAGE"},
                        Case{"passwd.png", "OUTSIDE_STORAGE"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("open_image_in_photos", {{"name", c.name}}).value["code"], c.code);
  }
  EXPECT_TRUE(host->opened_files().empty());
}

TEST_F(OpenImage, TheDesktopsRefusalIsAnIoError) {
  put(".assets/a.gif", testing::gif_bytes(2, 2));
  host->set_desktop_failure("no application for image/gif");
  EXPECT_EQ(call("open_image_in_photos", {{"name", "a.gif"}}).value,
            testing::app_error("IO", "파일 작업 중 오류가 발생했습니다", "no application for image/gif"));
}

TEST_F(OpenImage, ADesktopWithoutAProgramForImagesIsSaidPlainly) {
  put(".assets/a.png", testing::gif_bytes(2, 2));  // the bytes decide the type asked for
  host->set_no_application_for("image/gif");
  auto reply = call("open_image_in_photos", {{"name", "a.png"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "IO");
  EXPECT_EQ(reply.value["message"], "이미지를 열 프로그램이 설정되어 있지 않습니다");
  EXPECT_NE(reply.value.value("detail", "").find("image/gif"), std::string::npos) << reply.value.dump();
  // Another type still opens: the refusal is the type's alone.
  put(".assets/b.jpg", testing::jpeg_bytes(2, 2));
  EXPECT_TRUE(call("open_image_in_photos", {{"name", "b.jpg"}}).ok);
}

}  // namespace
}  // namespace vellox
