#pragma once
// The error record of every command and the typed errors of the inner areas.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "result.h"

namespace vellox {

using Json = nlohmann::ordered_json;

enum class ErrorCode : std::uint8_t {
  StorageMissing = 0,
  NoPermission,
  DiskFull,
  NotFound,
  OutsideStorage,
  InvalidInput,
  Io,
  UnreadableFormat,
  FileInUse,
  UnsupportedImage,
  DuplicateName,
  TooDeep,
  // A save that expected the file as the page last saw it found it changed.
  Conflict,
};

// "STORAGE_MISSING" ... as the front end receives it.
const char* error_code_json_text(ErrorCode code);
// "StorageMissing" ... as the diagnostic form prints it.
const char* error_code_name(ErrorCode code);
// The fixed Korean message of the code; empty for the codes whose
// operations always supply their own message.
const char* error_code_message(ErrorCode code);

struct AppError {
  ErrorCode code = ErrorCode::Io;
  std::string message;
  std::optional<std::string> detail;
  // What the page needs to tell beside the code, where one code covers
  // cases it answers differently: "notAnswering" for a storage whose volume
  // does not answer (storage_not_answering).
  std::optional<std::string> reason = std::nullopt;

  // The code with its fixed message.
  static AppError of(ErrorCode code, std::optional<std::string> detail = std::nullopt);
  bool operator==(const AppError&) const = default;
};

// STORAGE_MISSING as a drive taken away answers, for a storage whose volume
// does not answer (a network share whose server went silent, a FUSE file
// system whose daemon hangs): "저장 폴더가 응답하지 않습니다", the reason
// "notAnswering", and detail (the folder waited on) when given. Nothing was
// done in the storage; the text kept waits, as for a drive taken away.
AppError storage_not_answering(std::optional<std::string> detail = std::nullopt);

// The kind of an IoError, following the errno mapping of the platform layer.
enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  ReadOnlyFilesystem,
  InvalidInput,
  StorageFull,
  QuotaExceeded,
  DirectoryNotEmpty,
  NotADirectory,
  IsADirectory,
  CrossesDevices,
  InvalidFilename,
  Unsupported,  // the file system cannot do this (never derived from an errno)
  // The path passes a link that leads out of the storage (never derived
  // from an errno).
  OutsideRoot,
  // Another program holds what the operation needs, and did not let it go
  // within the wait (never derived from an errno); the text says what.
  InUse,
  Other,
};

// Error of every file and operating-system operation: either an errno value
// (kind derived from it) or a kind with a text made by the back end.
class IoError {
 public:
  static IoError from_errno(int errnum);
  static IoError from_kind(IoKind kind, std::string text = {});
  // Captures the current errno.
  static IoError last();
  // The same error, told to the user in its own words: a message that names
  // the file it is about and the cause (and what to do, where the user
  // can), answered with that code (app_error_from_io) in place of the
  // code's fixed message. For failures whose fixed message would point
  // elsewhere (a file of the app's own folder, not the storage).
  static IoError told(IoError cause, ErrorCode code, std::string message);

  IoKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  // "<description> (os error N)" for an errno, else the text (or the kind's
  // description when there is no text).
  std::string display() const;
  bool is_not_found() const { return kind_ == IoKind::NotFound; }
  // The message and code of told(); none for an error not told so.
  const std::optional<std::pair<ErrorCode, std::string>>& told() const { return told_; }

 private:
  IoKind kind_ = IoKind::Other;
  std::optional<int> os_code_;
  std::string text_;
  std::optional<std::pair<ErrorCode, std::string>> told_;
};

IoKind io_kind_from_errno(int errnum);
const char* io_kind_description(IoKind kind);

template <class T>
using IoResult = Result<T, IoError>;
template <class T>
using AppResult = Result<T, AppError>;

// Typed error of the path guard.
struct PathError {
  enum class Kind { Invalid, OutsideRoot, Io } kind;
  std::string text;              // Invalid: the caller's text; OutsideRoot: the joined candidate
  std::optional<IoError> io;     // Io
  static PathError invalid(std::string text) { return {Kind::Invalid, std::move(text), std::nullopt}; }
  static PathError outside_root(std::string path) { return {Kind::OutsideRoot, std::move(path), std::nullopt}; }
  static PathError from_io(IoError e) { return {Kind::Io, {}, std::move(e)}; }
  std::string display() const;
};

// Typed error of the folder operations.
struct FolderError {
  enum class Kind { EmptyName, PathTooLong, DuplicateName, TooDeep, MoveTooDeep, IntoItself, NotFound, Path, Io } kind;
  std::string text;                 // DuplicateName: name; IntoItself, NotFound: path
  std::optional<PathError> path;    // Path
  std::optional<IoError> io;        // Io
  static FolderError simple(Kind k, std::string text = {}) { return {k, std::move(text), std::nullopt, std::nullopt}; }
  static FolderError from_path(PathError p) { return {Kind::Path, {}, std::move(p), std::nullopt}; }
  static FolderError from_io(IoError e) { return {Kind::Io, {}, std::nullopt, std::move(e)}; }
  std::string display() const;
};

AppError app_error_from_io(const IoError& e);
AppError path_error_to_app_error(const PathError& e);
AppError folder_error_to_app_error(const FolderError& e);
AppError unreadable_memo_error(const std::optional<IoError>& e);
AppError file_not_found_error(std::string detail);
// {"code", ["detail",] "message"[, "reason"]}: keys sorted, detail and
// reason absent when there is none.
Json app_error_to_json(const AppError& e);
// AppError { code: NotFound, message: "…", detail: Some("…") }
std::string app_error_diagnostic(const AppError& e);

// A text in double quotes with quotes, backslashes and control characters
// escaped, for one-line diagnostics and details.
std::string debug_quote(std::string_view text);

// Text that goes into JSON must be valid UTF-8; file names on Linux need not
// be. Invalid sequences become U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace vellox
