#include "platform/text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <climits>
#include <memory>

#include "text/unicode.h"

namespace vellox::platform {

std::optional<std::string> ansi_decode(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The Windows flavour of the table, so that bytes map as Windows maps them.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open("windows-949-2000", &status), &ucnv_close);
  if (!conv || U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  // Every byte yields at most one UTF-16 unit in this code page.
  std::u16string out(bytes.size(), u'\0');
  UChar* target = reinterpret_cast<UChar*>(out.data());
  UChar* const target_limit = target + out.size();
  const char* source = bytes.data();
  const char* const source_limit = bytes.data() + bytes.size();
  status = U_ZERO_ERROR;
  ucnv_toUnicode(conv.get(), &target, target_limit, &source, source_limit, nullptr, /*flush=*/true, &status);
  if (U_FAILURE(status) || source != source_limit) return std::nullopt;
  out.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(out.data())));
  return text::utf16_to_utf8(out);
}

}  // namespace vellox::platform
