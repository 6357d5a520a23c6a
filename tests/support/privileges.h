#pragma once
// Tests run as root in CI, where file permissions do not stop anything: the
// cases that need a refused read or write run in a child that gave up root.
#include <functional>
#include <string>

namespace vellox::testing {

// Runs fn in a child process that has dropped root for the user nobody;
// returns fn's value, or -1 when the child did not exit normally (250 when
// the privileges could not be dropped).
int run_as_nobody_code(const std::function<int()>& fn);

// The same, answering what the child's body returned as text; " [child
// failed]" is appended when the child did not end cleanly.
std::string run_as_nobody(const std::function<std::string()>& body);

}  // namespace vellox::testing
