#include "dispatch/runtime.h"

#include <algorithm>
#include <cstdio>

namespace vellox {

Runtime::Runtime(size_t workers) : workers_("vellox-worker", workers) {}

Runtime& Runtime::shared() {
  // Deliberately never destroyed: a detached task may outlive main.
  static Runtime* runtime =
      new Runtime(std::max<size_t>(4, std::thread::hardware_concurrency()));
  return *runtime;
}

namespace detail {

AppError blocking_failure(std::exception_ptr e) {
  std::string text = "unknown exception";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  return AppError::of(ErrorCode::Io, std::move(text));
}

}  // namespace detail
}  // namespace vellox
