#pragma once
// A file system of its own for a test: a tmpfs (a file system held in
// memory) mounted in a mount namespace of a child process, which needs the
// right to mount (CI runs as root). The mount goes with the child.
#include <filesystem>
#include <functional>
#include <string>

namespace vellox::testing {

// Runs body in a child process that has a mount namespace of its own, and
// answers what body answered: "skip" when the child may not have one. The
// child has only the calling thread: call it from a plain TEST, and let the
// body call the work itself rather than through commands, whose pools may
// have threads only in the parent (started by an earlier test of the
// program). Whatever the body starts sees the child's mounts. A child that
// does not end normally adds " [child failed]".
std::string in_own_mount_namespace(const std::function<std::string()>& body);

// In such a child: mounts a small tmpfs at point (an existing folder).
// False where this process may not mount; the body then answers "skip".
bool mount_in_memory(const std::filesystem::path& point);
// Takes it away again (lazily, whatever still holds it open), before the
// folder that holds the mount point is removed.
void unmount(const std::filesystem::path& point);

}  // namespace vellox::testing
