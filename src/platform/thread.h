#pragma once
// Threads whose stack size matters.
#include <cstddef>
#include <functional>

namespace vellox::platform {

// Runs fn on a new thread with a stack of stack_bytes and waits for it to
// end. False, with fn not run, when such a thread cannot be started. fn must
// not let an exception escape.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace vellox::platform
