#include "support/own_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

namespace vellox::testing {

namespace fs = std::filesystem;

namespace {

// A mount namespace of the calling thread's own, private from the root
// down, so that nothing mounted here reaches the rest of the system. Empty,
// or what failed.
std::string enter_own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of our own: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts cannot be made private: ") + std::strerror(errno);
  return {};
}

}  // namespace

std::string in_own_mount_namespace(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Whatever body throws ends the child here too: it must never go on to
    // run the rest of the test program as a copy of it.
    std::string out;
    bool threw = false;
    try {
      out = enter_own_mount_namespace().empty() ? body() : "skip";
    } catch (const std::exception& e) {
      out = std::string("threw: ") + e.what();
      threw = true;
    } catch (...) {
      out = "threw";
      threw = true;
    }
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(!threw && n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child failed]";
  return out;
}

bool mount_in_memory(const std::filesystem::path& point) {
  return ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
}

void unmount(const std::filesystem::path& point) { ::umount2(point.c_str(), MNT_DETACH); }

namespace {

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.native()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The exit status of a command line run by the shell; -1 when it did not
// exit normally.
int run(const std::string& line) {
  const int status = std::system(line.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

namespace {

// The threads of this process: a mount namespace entered later holds the
// calling thread alone, and one started before it would not see the mounts.
int thread_count() {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace

Drives::Drives() {
  if (thread_count() != 1) {
    skip_reason_ = "threads run already: run the test in a process of its own, as ctest does";
    return;
  }
  skip_reason_ = enter_own_mount_namespace();
}

std::string Drives::mount_tmpfs(const fs::path& point) {
  fs::create_directories(point);
  if (!mount_in_memory(point)) return std::string("mount tmpfs: ") + std::strerror(errno);
  return {};
}

namespace {

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool has_tool(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1") == 0; }

const char* type_of(Drives::Kind kind) {
  switch (kind) {
    case Drives::Kind::Ext4: return "ext4";
    case Drives::Kind::Btrfs: return "btrfs";
    case Drives::Kind::ExFat: return "exfat";
  }
  return "";
}

}  // namespace

Drives::~Drives() {
  for (const auto& point : fuse_points_) (void)run("umount " + quoted(point) + " 2>/dev/null");
  for (const auto& device : attached_) (void)run("losetup -d " + device + " 2>/dev/null");
}

std::string Drives::make_image(const fs::path& image, Kind kind) {
  if (fs::exists(image)) return {};
  // btrfs wants a little over 100 MiB; the files are sparse.
  const std::string size = kind == Kind::Btrfs ? "160M" : "32M";
  std::string mkfs;
  switch (kind) {
    case Kind::Ext4: mkfs = "mkfs.ext4 -q -F"; break;
    case Kind::Btrfs: mkfs = "mkfs.btrfs -q -f"; break;
    case Kind::ExFat: mkfs = "mkfs.exfat"; break;
  }
  const std::string tool = mkfs.substr(0, mkfs.find(' '));
  if (!has_tool(tool)) return "skip: " + tool + " is not installed";
  if (run("truncate -s " + size + " " + quoted(image) + " && " + mkfs + " " + quoted(image) + " >/dev/null 2>&1") != 0)
    return tool + " failed";
  return {};
}

std::string Drives::mount_image(const fs::path& image, const fs::path& point, Kind kind) {
  if (kind == Kind::ExFat) {
    std::string device;
    if (auto failed = attach(image, kind, device); !failed.empty()) return failed;
    return mount_device(device, point, kind);
  }
  fs::create_directories(point);
  if (auto failed = make_image(image, kind); !failed.empty()) return failed;
  if (run("mount -t " + std::string(type_of(kind)) + " -o loop " + quoted(image) + " " + quoted(point) +
          " 2>/dev/null") != 0)
    return "mount -o loop failed (no loop device?)";
  return {};
}

std::string Drives::attach(const fs::path& image, Kind kind, std::string& device) {
  if (auto failed = make_image(image, kind); !failed.empty()) return failed;
  const fs::path out = image.native() + ".device";
  const std::string where = device.empty() ? std::string("-f --show") : device;
  if (run("losetup " + where + " " + quoted(image) + " >" + quoted(out) + " 2>/dev/null") != 0)
    return "losetup failed (no loop device?)";
  if (device.empty()) {
    std::string text = read_text(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    device = text;
  }
  attached_.push_back(device);
  return device.empty() ? "losetup named no device" : std::string();
}

std::string Drives::mount_device(const std::string& device, const fs::path& point, Kind kind) {
  fs::create_directories(point);
  if (kind == Kind::ExFat) {
    if (!has_tool("mount.exfat-fuse")) return "skip: mount.exfat-fuse is not installed";
    if (!fs::exists("/dev/fuse")) return "skip: no /dev/fuse";
    if (run("mount.exfat-fuse " + device + " " + quoted(point) + " >/dev/null 2>&1") != 0)
      return "mount.exfat-fuse failed";
    fuse_points_.push_back(point);
    return {};
  }
  if (run("mount -t " + std::string(type_of(kind)) + " " + device + " " + quoted(point) + " 2>/dev/null") != 0)
    return "mount failed";
  return {};
}

void Drives::detach(const std::string& device) {
  if (run("losetup -d " + device + " 2>/dev/null") == 0) std::erase(attached_, device);
}

std::string Drives::mount_overlay(const fs::path& lower, const fs::path& upper, const fs::path& point) {
  const fs::path work = upper.native() + ".work";
  fs::create_directories(upper);
  fs::create_directories(work);
  fs::create_directories(point);
  const std::string options = "lowerdir=" + lower.native() + ",upperdir=" + upper.native() + ",workdir=" + work.native();
  if (::mount("overlay", point.c_str(), "overlay", 0, options.c_str()) != 0)
    return std::string("mount overlay: ") + std::strerror(errno);
  return {};
}

int Drives::unmount(const fs::path& point) {
  const int status = run("umount " + quoted(point) + " 2>/dev/null");
  if (status == 0) std::erase(fuse_points_, point);
  return status;
}


}  // namespace vellox::testing
