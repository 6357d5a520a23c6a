/*
 * Lends a callable to a raw pthread by address and blocks until it ends, because std::thread has
 * no setting for stack size.
 */
#include "platform/thread.h"

#include <pthread.h>

namespace vellox::platform {

namespace {

void* thread_body(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  // No copy of fn is made: the join below keeps the caller's object alive while the thread uses
  // it.
  bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                 pthread_create(&thread, &attr, &thread_body, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace vellox::platform
