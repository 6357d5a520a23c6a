#pragma once
// The kernel's random source and the process id: the inputs that make
// generated ids differ between calls, threads and processes.
#include <cstddef>
#include <cstdint>

namespace vellox::platform {

// Fills the buffer from getrandom(2). Blocks until the kernel's pool is
// initialised; a kernel that refuses (no getrandom) ends the process, since
// ids made without randomness would silently collide.
void fill_random(void* buffer, std::size_t length);
std::uint64_t random_u64();

std::uint32_t process_id();

}  // namespace vellox::platform
