/*
 * Fills buffers with kernel random bytes, looping until none are missing; the 64-bit values come
 * from that same loop.
 */
#include "platform/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vellox::platform {

void fill_random(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t n = getrandom(out, length, 0);
    if (n < 0) {
      // Interrupted by a signal with nothing written, so the same request is repeated.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // A call may give fewer bytes than asked: 256 of 300 leaves 44 for the next round.
    out += n;
    length -= static_cast<std::size_t>(n);
  }
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  // Needs no check: it returns only with all eight bytes filled.
  fill_random(&v, sizeof v);
  return v;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace vellox::platform
