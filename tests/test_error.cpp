/*
 * Feeds failures of the lower layers, such as errno values, path errors and folder errors, through
 * their converters and compares the AppError that comes out. An AppError holds a code, a message
 * and an optional detail that keeps the particulars, such as the path or the errno. Some results
 * are followed further into their written forms, JSON and a diagnostic string. Each test builds
 * its own input, so they share no state and need no order.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "error.h"

namespace vellox {
namespace {

TEST(AppErrorTest, ErrnoMapsToCodes) {
  struct Case {
    int errnum;
    ErrorCode code;
  };
  // Several errno values share one code. EXDEV, EIO and EEXIST all become the general Io, so an
  // existing file is not reported as DuplicateName.
  const Case cases[] = {
      {ENOSPC, ErrorCode::DiskFull},     {EDQUOT, ErrorCode::DiskFull},
      {EBUSY, ErrorCode::FileInUse},     {ETXTBSY, ErrorCode::FileInUse},
      {EACCES, ErrorCode::NoPermission}, {EPERM, ErrorCode::NoPermission},
      {EROFS, ErrorCode::NoPermission},  {ENOENT, ErrorCode::NotFound},
      {ENOTDIR, ErrorCode::NotFound},    {EINVAL, ErrorCode::InvalidInput},
      {EXDEV, ErrorCode::Io},            {EIO, ErrorCode::Io},
      {EEXIST, ErrorCode::Io},
  };
  for (const auto& c : cases) {
    AppError e = app_error_from_io(IoError::from_errno(c.errnum));
    EXPECT_EQ(e.code, c.code) << "errno " << c.errnum;
    EXPECT_EQ(e.message, error_code_message(c.code));
    ASSERT_TRUE(e.detail.has_value());
    // Only the ending is compared, because the words before it come from the system. For an errno
    // of 2 it is "(os error 2)".
    EXPECT_TRUE(e.detail->ends_with("(os error " + std::to_string(c.errnum) + ")")) << *e.detail;
  }
}

TEST(AppErrorTest, InvalidInputOfOwnMakingKeepsItsText) {
  AppError e = app_error_from_io(IoError::from_kind(IoKind::InvalidInput, "상위 폴더가 없는 경로"));
  EXPECT_EQ(app_error_to_json(e).dump(),
            R"({"code":"INVALID_INPUT","detail":"상위 폴더가 없는 경로","message":"알 수 없는 오류가 발생했습니다"})");
  // Without a text of its own, the error shows the description of its kind.
  EXPECT_EQ(IoError::from_kind(IoKind::NotFound).display(), "entity not found");
}

TEST(AppErrorTest, JsonWithoutDetailHasTwoKeys) {
  Json j = app_error_to_json(AppError::of(ErrorCode::NotFound));
  // A missing detail leaves its key out; it is not written as null.
  EXPECT_EQ(j.dump(), R"({"code":"NOT_FOUND","message":"파일을 찾을 수 없습니다"})");
}

TEST(AppErrorTest, PathAndFolderErrors) {
  AppError outside = path_error_to_app_error(PathError::outside_root("/s/a/../../x"));
  EXPECT_EQ(outside.code, ErrorCode::OutsideStorage);
  EXPECT_EQ(outside.message, "저장 폴더 밖의 경로입니다");
  // The path is kept as it was given, not normalised: two steps up from /s/a lead to /, so it ends
  // at /x.
  EXPECT_EQ(*outside.detail, "허용된 폴더 밖의 경로입니다: /s/a/../../x");

  AppError invalid = path_error_to_app_error(PathError::invalid("a//b"));
  EXPECT_EQ(invalid.code, ErrorCode::InvalidInput);
  EXPECT_EQ(*invalid.detail, "경로 형식이 잘못되었습니다: a//b");

  AppError deep = folder_error_to_app_error(FolderError::simple(FolderError::Kind::MoveTooDeep));
  EXPECT_EQ(deep.code, ErrorCode::TooDeep);
  EXPECT_EQ(deep.message, "3단계보다 깊게 옮길 수 없습니다");
  EXPECT_EQ(*deep.detail, "3단계보다 깊게 옮길 수 없습니다");

  AppError dup = folder_error_to_app_error(FolderError::simple(FolderError::Kind::DuplicateName, "메모"));
  EXPECT_EQ(dup.code, ErrorCode::DuplicateName);
  EXPECT_EQ(dup.message, "같은 이름의 폴더가 있습니다. 다른 이름을 입력하세요.");
  EXPECT_EQ(*dup.detail, "같은 이름의 폴더가 있습니다: 메모");

  // An IO error inside a folder error still goes through the errno mapping, so ENOSPC gives
  // DiskFull.
  AppError io = folder_error_to_app_error(FolderError::from_io(IoError::from_errno(ENOSPC)));
  EXPECT_EQ(io.code, ErrorCode::DiskFull);
}

TEST(AppErrorTest, UnreadableMemo) {
  AppError e = unreadable_memo_error(std::nullopt);
  EXPECT_EQ(e.code, ErrorCode::UnreadableFormat);
  EXPECT_EQ(*e.detail, "UTF-8·UTF-16·시스템 코드 페이지로 읽지 못함");
  // A real IO error takes precedence over UnreadableFormat.
  EXPECT_EQ(unreadable_memo_error(IoError::from_errno(EACCES)).code, ErrorCode::NoPermission);
}

TEST(AppErrorTest, DiagnosticForm) {
  EXPECT_EQ(app_error_diagnostic(AppError::of(ErrorCode::NotFound)),
            "AppError { code: NotFound, message: \"파일을 찾을 수 없습니다\", detail: None }");
  EXPECT_EQ(app_error_diagnostic(AppError{ErrorCode::Io, "a\"b", "c\\d\n"}),
            "AppError { code: Io, message: \"a\\\"b\", detail: Some(\"c\\\\d\\n\") }");
}

TEST(AppErrorTest, InvalidUtf8BecomesReplacementCharacter) {
  AppError e = AppError::of(ErrorCode::NotFound, std::string("/s/\xff\xfe.md"));
  std::string text = app_error_to_json(e).dump();  // must not throw
  EXPECT_NE(text.find("/s/\xEF\xBF\xBD\xEF\xBF\xBD.md"), std::string::npos);
  EXPECT_EQ(sanitize_utf8("한글 ok"), "한글 ok");
  // The three bytes together become one replacement character, whereas the two stray bytes above
  // gave one each.
  EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD");  // a surrogate is not UTF-8
}

}  // namespace
}  // namespace vellox
