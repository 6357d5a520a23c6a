#include "memo/version.h"

#include "platform/digest.h"

namespace vellox::memo {

std::string memo_version(std::string_view bytes) {
  // 128 bits tell an edited file from the one the page saw well enough.
  return platform::sha256_hex(bytes, 32);
}

}  // namespace vellox::memo
