/*
 * Turns failures of the operating system, the path checks and the folder operations into the one
 * AppError record, and writes that record as JSON or as a diagnostic line. An errno becomes an
 * IoError with a kind; path and folder errors may wrap an IoError, and their converters hand it
 * down to app_error_from_io, so a wrapped failure gets the same code whichever layer reports it.
 * Codes and their fixed messages come from one constant table. Details and messages pass
 * sanitize_utf8 before they are quoted or put into JSON. No state is kept between calls.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

namespace vellox {

namespace {
struct CodeInfo {
  const char* json;
  const char* name;
  const char* message;
};
// The rows follow the order of ErrorCode, because info() uses the enum value as the index:
// InvalidInput is 5 and finds the sixth row. A new code needs its row at the same position, or the
// codes after it answer with a neighbour's texts.
constexpr CodeInfo kCodes[] = {
    {"STORAGE_MISSING", "StorageMissing", "저장 폴더를 찾을 수 없습니다"},
    {"NO_PERMISSION", "NoPermission", "이 폴더에는 저장할 수 없습니다. 다른 폴더를 선택하세요."},
    {"DISK_FULL", "DiskFull", "공간 부족"},
    {"NOT_FOUND", "NotFound", "파일을 찾을 수 없습니다"},
    {"OUTSIDE_STORAGE", "OutsideStorage", "저장 폴더 밖의 경로입니다"},
    {"INVALID_INPUT", "InvalidInput", "알 수 없는 오류가 발생했습니다"},
    {"IO", "Io", "파일 작업 중 오류가 발생했습니다"},
    {"UNREADABLE_FORMAT", "UnreadableFormat", "이 메모는 읽을 수 없는 형식입니다"},
    {"FILE_IN_USE", "FileInUse", "다른 프로그램이 이 파일을 사용하고 있습니다"},
    {"UNSUPPORTED_IMAGE", "UnsupportedImage", ""},
    {"DUPLICATE_NAME", "DuplicateName", ""},
    {"TOO_DEEP", "TooDeep", ""},
    {"CONFLICT", "Conflict", "다른 프로그램에서 이 메모가 바뀌었습니다"},
};
// The index is not checked, so c must be one of the enumerators.
const CodeInfo& info(ErrorCode c) { return kCodes[static_cast<int>(c)]; }
}  // namespace

const char* error_code_json_text(ErrorCode code) { return info(code).json; }
const char* error_code_name(ErrorCode code) { return info(code).name; }
const char* error_code_message(ErrorCode code) { return info(code).message; }

// The message is empty for UnsupportedImage, DuplicateName and TooDeep, which is why
// folder_error_to_app_error builds the records of the last two itself.
AppError AppError::of(ErrorCode code, std::optional<std::string> detail) {
  return AppError{code, error_code_message(code), std::move(detail)};
}

// Shares its code with a folder that cannot be found, so only the message and the reason tell the
// two apart.
AppError storage_not_answering(std::optional<std::string> detail) {
  return AppError{ErrorCode::StorageMissing, "저장 폴더가 응답하지 않습니다", std::move(detail), "notAnswering"};
}

IoKind io_kind_from_errno(int e) {
  switch (e) {
    case ENOENT:
    // A path that runs through a file as if it were a folder leads to nothing, so it counts as not
    // found; the kind NotADirectory therefore never comes from an errno.
    case ENOTDIR:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EROFS:
      return IoKind::ReadOnlyFilesystem;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EINVAL:
      return IoKind::InvalidInput;
    case ENOSPC:
      return IoKind::StorageFull;
    case EDQUOT:
      return IoKind::QuotaExceeded;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case EISDIR:
      return IoKind::IsADirectory;
    case EXDEV:
      return IoKind::CrossesDevices;
    case ENAMETOOLONG:
      return IoKind::InvalidFilename;
    // EBUSY and ETXTBSY end here too; app_error_from_io recognises them by the errno, which
    // IoError keeps beside the kind.
    default:
      return IoKind::Other;
  }
}

const char* io_kind_description(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::StorageFull: return "no storage space";
    case IoKind::QuotaExceeded: return "filesystem quota exceeded";
    case IoKind::DirectoryNotEmpty: return "directory not empty";
    case IoKind::NotADirectory: return "not a directory";
    case IoKind::IsADirectory: return "is a directory";
    case IoKind::CrossesDevices: return "cross-device link or rename";
    case IoKind::InvalidFilename: return "invalid filename";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::OutsideRoot: return "leads outside the storage";
    case IoKind::InUse: return "in use by another program";
    case IoKind::Other: return "other error";
  }
  // The switch has no default, so a compiler can warn about an enumerator left out of it; only a
  // value outside the enum gets here.
  return "other error";
}

IoError IoError::from_errno(int errnum) {
  IoError e;
  e.kind_ = io_kind_from_errno(errnum);
  e.os_code_ = errnum;
  return e;
}

IoError IoError::from_kind(IoKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

// Later library and system calls may overwrite errno, so call this straight after the failing
// call, before any clean-up.
IoError IoError::last() { return from_errno(errno); }

// The cause keeps its kind, errno and text, so display() still gives the technical wording, which
// app_error_from_io puts into the detail beside the told message. Telling an error twice keeps the
// last pair.
IoError IoError::told(IoError cause, ErrorCode code, std::string message) {
  cause.told_.emplace(code, std::move(message));
  return cause;
}

std::string IoError::display() const {
  if (os_code_) {
    // The glibc function gives an untranslated description, or null for a number it does not know:
    // ENOENT (2) becomes "No such file or directory (os error 2)", while 9999 becomes "Unknown
    // error 9999 (os error 9999)".
    const char* desc = strerrordesc_np(*os_code_);
    std::string text = desc ? desc : ("Unknown error " + std::to_string(*os_code_));
    return text + " (os error " + std::to_string(*os_code_) + ")";
  }
  if (text_.empty()) return io_kind_description(kind_);
  return text_;
}

std::string PathError::display() const {
  switch (kind) {
    case Kind::Invalid: return "경로 형식이 잘못되었습니다: " + text;
    case Kind::OutsideRoot: return "허용된 폴더 밖의 경로입니다: " + text;
    case Kind::Io: return "경로를 확인하지 못했습니다: " + (io ? io->display() : std::string());
  }
  return text;
}

std::string FolderError::display() const {
  switch (kind) {
    case Kind::EmptyName: return "폴더 이름이 비어 있습니다";
    case Kind::PathTooLong: return "폴더 경로가 너무 깁니다";
    case Kind::DuplicateName: return "같은 이름의 폴더가 있습니다: " + text;
    case Kind::TooDeep: return "폴더는 3단계까지 만들 수 있습니다";
    case Kind::MoveTooDeep: return "3단계보다 깊게 옮길 수 없습니다";
    case Kind::IntoItself: return "폴더를 자기 안으로 옮길 수 없습니다: " + text;
    case Kind::NotFound: return "폴더가 없습니다: " + text;
    case Kind::Path: return path ? path->display() : std::string();
    case Kind::Io: return io ? io->display() : std::string();
  }
  return text;
}

// The first rule that applies wins: a file held by another program, a told message, the errno,
// then the kind. EACCES, for example, has no errno rule here; its kind PermissionDenied makes it
// NoPermission, with "Permission denied (os error 13)" as detail.
AppError app_error_from_io(const IoError& e) {
  // Its text names what the other program is at, in the user's words.
  if (e.kind() == IoKind::InUse) return AppError{ErrorCode::FileInUse, e.display(), std::nullopt};
  if (const auto& told = e.told()) return AppError{told->first, told->second, e.display()};
  ErrorCode code = ErrorCode::Io;
  bool decided = false;
  if (auto os = e.os_code()) {
    if (*os == ENOSPC) {
      code = ErrorCode::DiskFull;
      decided = true;
    } else if (*os == EBUSY || *os == ETXTBSY) {
      // Both numbers have the kind Other, which the switch below would turn into the general Io
      // code.
      code = ErrorCode::FileInUse;
      decided = true;
    }
  }
  if (!decided) {
    switch (e.kind()) {
      case IoKind::NotFound: code = ErrorCode::NotFound; break;
      case IoKind::PermissionDenied:
      case IoKind::ReadOnlyFilesystem: code = ErrorCode::NoPermission; break;
      case IoKind::InvalidInput: code = ErrorCode::InvalidInput; break;
      case IoKind::OutsideRoot: code = ErrorCode::OutsideStorage; break;
      case IoKind::StorageFull:
      case IoKind::QuotaExceeded: code = ErrorCode::DiskFull; break;
      // Kinds such as AlreadyExists or CrossesDevices have no code of their own; the detail still
      // says what happened.
      default: code = ErrorCode::Io; break;
    }
  }
  return AppError::of(code, e.display());
}

AppError path_error_to_app_error(const PathError& e) {
  switch (e.kind) {
    case PathError::Kind::Invalid: return AppError::of(ErrorCode::InvalidInput, e.display());
    case PathError::Kind::OutsideRoot: return AppError::of(ErrorCode::OutsideStorage, e.display());
    case PathError::Kind::Io:
      // The inner error decides code and detail, so a refused permission met while checking a path
      // answers NoPermission, not Io.
      return e.io ? app_error_from_io(*e.io) : AppError::of(ErrorCode::Io, e.display());
  }
  return AppError::of(ErrorCode::Io, e.display());
}

AppError folder_error_to_app_error(const FolderError& e) {
  using K = FolderError::Kind;
  switch (e.kind) {
    case K::EmptyName:
    case K::PathTooLong:
    // These three share the general InvalidInput message; only the detail says which rule was
    // broken.
    case K::IntoItself: return AppError::of(ErrorCode::InvalidInput, e.display());
    case K::DuplicateName:
      return AppError{ErrorCode::DuplicateName, "같은 이름의 폴더가 있습니다. 다른 이름을 입력하세요.", e.display()};
    case K::TooDeep: return AppError{ErrorCode::TooDeep, "폴더는 3단계까지 만들 수 있습니다", e.display()};
    // Same code as TooDeep, so the message has to tell a move from a creation.
    case K::MoveTooDeep: return AppError{ErrorCode::TooDeep, "3단계보다 깊게 옮길 수 없습니다", e.display()};
    case K::NotFound: return AppError::of(ErrorCode::NotFound, e.display());
    case K::Path: return e.path ? path_error_to_app_error(*e.path) : AppError::of(ErrorCode::Io);
    case K::Io: return e.io ? app_error_from_io(*e.io) : AppError::of(ErrorCode::Io);
  }
  return AppError::of(ErrorCode::Io, e.display());
}

AppError unreadable_memo_error(const std::optional<IoError>& e) {
  // With an IoError the reading itself failed and keeps its own code; without one, the text fitted
  // none of the encodings named below.
  if (e) return app_error_from_io(*e);
  return AppError::of(ErrorCode::UnreadableFormat, "UTF-8·UTF-16·시스템 코드 페이지로 읽지 못함");
}

AppError file_not_found_error(std::string detail) {
  return AppError::of(ErrorCode::NotFound, std::move(detail));
}

Json app_error_to_json(const AppError& e) {
  // Json is an ordered_json, which keeps the order of insertion: the order of these statements is
  // the order of the keys. Detail and message are sanitized because dump() by default throws on
  // invalid UTF-8.
  Json j = Json::object();
  j["code"] = error_code_json_text(e.code);
  if (e.detail) j["detail"] = sanitize_utf8(*e.detail);
  j["message"] = sanitize_utf8(e.message);
  if (e.reason) j["reason"] = *e.reason;
  return j;
}

std::string debug_quote(std::string_view raw) {
  // After this, a 0xC2 seen below is the first byte of a complete two-byte character, and other
  // multi-byte text can be copied byte by byte.
  const std::string s = sanitize_utf8(raw);
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // Here continue belongs to the for loop, so an escaped byte skips the code after the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    char buf[16];
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters (U+0080 to U+009F).
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string app_error_diagnostic(const AppError& e) {
  std::string out = "AppError { code: ";
  out += error_code_name(e.code);
  out += ", message: " + debug_quote(e.message);
  out += ", detail: ";
  out += e.detail ? "Some(" + debug_quote(*e.detail) + ")" : std::string("None");
  if (e.reason) out += ", reason: " + debug_quote(*e.reason);
  out += " }";
  return out;
}

// Valid text comes back unchanged, so sanitizing twice does no harm. The result can be longer than
// the input, as one broken byte becomes three.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2; cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3; cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4; cp = c & 0x07;
    }
    // Bytes 80 to C1 and F5 to FF cannot begin a sequence and leave len at 0. The length is tested
    // before the loop so that byte(i + k) never reads past the end.
    bool valid = len != 0 && i + len <= n;
    size_t k = 1;
    for (; valid && k < len; ++k) {
      unsigned char cc = byte(i + k);
      if ((cc & 0xC0) != 0x80) { valid = false; break; }
      // Each following byte adds six bits: EA B0 80 goes from 0xA to 0x2B0 to 0xAC00.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      // Well-formed bytes can still give a forbidden value: E0 80 80 is an overlong zero, ED A0 80
      // the surrogate U+D800, F4 90 80 80 is 0x110000, beyond Unicode. Two-byte sequences need no
      // test, since the lowest accepted lead, C2, already starts at 0x80.
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
          (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        valid = false;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // These bytes are U+FFFD. In E2 82 41 the loop stops at k = 2, so one U+FFFD replaces E2 82
      // and 41 is read next as "A".
      out += "\xEF\xBF\xBD";
      // Skip the maximal valid prefix of the broken sequence (at least one byte).
      i += std::max<size_t>(1, k);
    }
  }
  return out;
}

}  // namespace vellox
