// Picking image files for import: the open dialog the desktop is asked for,
// the answer with each file's size in the dialog's order, and the paths the
// app then allows as import sources, through the dispatcher with a scripted
// dialog.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/import_sources.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

using Paths = std::vector<std::string>;

FileDialogAnswer chose(const Paths& paths) { return FileDialogAnswer(std::optional<Paths>(paths)); }
FileDialogAnswer cancelled() { return FileDialogAnswer(std::optional<Paths>()); }

Json picked(const fs::path& path, std::uint64_t size) { return Json{{"path", path.string()}, {"size", size}}; }

class PickImages : public testing::AppTest {
 protected:
  // A file below the home folder with these bytes.
  fs::path file(const std::string& rel, const std::string& bytes) const {
    const fs::path path = dirs.home() / rel;
    fs::create_directories(path.parent_path());
    testing::write_bytes(path, bytes);
    return path;
  }

  std::set<fs::path> remembered() const {
    auto sources = context->app.try_state<images::ImportSources>();
    std::lock_guard lock(sources->mutex);
    return sources->paths;
  }

  testing::CommandReply pick(FileDialogAnswer answer) {
    host->queue_dialog_answer(std::move(answer));
    return call("pick_image_files");
  }
};

TEST_F(PickImages, AsksForSeveralImagesUnderOneFilterOwnedByTheCallingWindow) {
  auto reply = pick(cancelled());
  ASSERT_TRUE(reply.ok) << reply.value.dump();

  const auto dialogs = host->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].on_main_thread);
  EXPECT_EQ(dialogs[0].options.owner, "main");
  EXPECT_TRUE(dialogs[0].options.multiple);
  EXPECT_EQ(dialogs[0].options.filter_name, "이미지");
  EXPECT_EQ(dialogs[0].options.extensions, (Paths{"png", "jpg", "jpeg", "gif", "webp", "bmp"}));
}

TEST_F(PickImages, AnswersEachFileWithItsSizeInTheDialogsOrderAndRemembersThem) {
  const fs::path b = file("pics/b.png", "12345");
  const fs::path a = file("pics/사진 a.JPG", "");
  const fs::path c = file("other/c.webp", std::string(70000, 'x'));

  auto reply = pick(chose({b.string(), a.string(), c.string()}));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json::array({picked(b, 5), picked(a, 0), picked(c, 70000)}));
  EXPECT_EQ(remembered(), (std::set<fs::path>{a, b, c}));
}

// The size is the linked file's; the path stays the one the user chose.
TEST_F(PickImages, FollowsALinkForTheSize) {
  const fs::path target = file("pics/real.png", "abcdefgh");
  const fs::path link = dirs.home() / "pics/link.png";
  fs::create_symlink(target, link);

  auto reply = pick(chose({link.string()}));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json::array({picked(link, 8)}));
  EXPECT_EQ(remembered(), (std::set<fs::path>{link}));
}

TEST_F(PickImages, CancellingAnswersAnEmptyListAndRemembersNothing) {
  auto reply = pick(cancelled());
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json::array());
  EXPECT_TRUE(remembered().empty());

  // A shell that has no dialog answers as a cancelled one.
  auto unscripted = call("pick_image_files");
  ASSERT_TRUE(unscripted.ok) << unscripted.value.dump();
  EXPECT_EQ(unscripted.value, Json::array());
  EXPECT_TRUE(remembered().empty());
}

TEST_F(PickImages, APathPickedAgainIsRememberedOnce) {
  const fs::path a = file("a.gif", "GIF89a");
  ASSERT_TRUE(pick(chose({a.string()})).ok);
  auto again = pick(chose({a.string(), a.string()}));
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value, Json::array({picked(a, 6), picked(a, 6)}));
  EXPECT_EQ(remembered(), (std::set<fs::path>{a}));
}

// A file that vanished between the choice and the sizing ends the whole
// pick with its I/O error; the files sized before it stay allowed, the ones
// after it are not.
TEST_F(PickImages, AFileThatVanishedFailsThePickAndKeepsWhatWasRememberedBefore) {
  const fs::path first = file("first.png", "1");
  const fs::path gone = dirs.home() / "gone.png";
  const fs::path last = file("last.png", "22");

  auto reply = pick(chose({first.string(), gone.string(), last.string()}));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, app_error_to_json(app_error_from_io(IoError::from_errno(ENOENT))));
  EXPECT_EQ(reply.value["code"], "NOT_FOUND");
  EXPECT_EQ(remembered(), (std::set<fs::path>{first}));
}

TEST_F(PickImages, TheDialogsFailureIsAnIoError) {
  auto reply = pick(FileDialogAnswer(err(std::string("portal not available"))));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, testing::app_error("IO", "파일 작업 중 오류가 발생했습니다", "portal not available"));
  EXPECT_TRUE(remembered().empty());
}

// Entries the desktop could not name by a local path (a remote location's
// URI, a relative or empty text) are refused rather than looked up relative
// to the working folder.
TEST_F(PickImages, AnEntryThatIsNoLocalPathIsRefused) {
  const fs::path ok = file("ok.bmp", "BM");
  for (const std::string entry : {"sftp://host/pic.png", "pic.png", ""}) {
    SCOPED_TRACE(entry);
    auto reply = pick(chose({ok.string(), entry}));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], "INVALID_INPUT");
    EXPECT_EQ(reply.value["message"], "알 수 없는 오류가 발생했습니다");
    EXPECT_NE(reply.value["detail"].get<std::string>().find(entry), std::string::npos);
  }
  EXPECT_EQ(remembered(), (std::set<fs::path>{ok}));
}

// File names on Linux need not be UTF-8: the answer's text replaces what
// cannot be shown, while the remembered path keeps the real bytes so the
// file can still be opened.
TEST_F(PickImages, ANameThatIsNoUtf8IsAnsweredReplacedAndRememberedAsItIs) {
  const fs::path odd = file(std::string("odd\xff.png"), "xyz");
  auto reply = pick(chose({odd.string()}));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_EQ(reply.value.size(), 1u);
  EXPECT_EQ(reply.value[0]["path"], (dirs.home() / "odd\xEF\xBF\xBD.png").string());
  EXPECT_EQ(reply.value[0]["size"], 3);
  EXPECT_EQ(remembered(), (std::set<fs::path>{odd}));
}

}  // namespace
}  // namespace vellox
