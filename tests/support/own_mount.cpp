#include "support/own_mount.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <thread>
#include <utility>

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
  points_.push_back(point);
  return {};
}

namespace {

bool has_tool(const std::string& name) { return run("command -v " + name + " >/dev/null 2>&1") == 0; }

// Whether the kernel knows the file system type now (/proc/filesystems).
bool kernel_has(const std::string& type) {
  std::ifstream list("/proc/filesystems");
  for (std::string line; std::getline(list, line);)
    if (line.size() > type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
        (line[line.size() - type.size() - 1] == '\t' || line[line.size() - type.size() - 1] == ' '))
      return true;
  return false;
}

const char* type_of(Drives::Kind kind) {
  switch (kind) {
    case Drives::Kind::Ext4: return "ext4";
    case Drives::Kind::Btrfs: return "btrfs";
    case Drives::Kind::ExFat: return "exfat";
    case Drives::Kind::Xfs: return "xfs";
    case Drives::Kind::Fat: return "vfat";
  }
  return "";
}

// A loop device held while this is alive: attached with autoclear, the
// kernel lets go of it at the last close, so it must be held until what
// uses it (a mount) has opened it.
class LoopHandle {
 public:
  explicit LoopHandle(int fd = -1) : fd_(fd) {}
  ~LoopHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopHandle(LoopHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LoopHandle& operator=(LoopHandle&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string failed_with(const std::string& what) { return what + ": " + std::strerror(errno); }

// file on whichever loop device is free. The kernel names a free one, but
// another program may take it before the image is in it (the attach then
// answers EBUSY): then the next it names. device says which.
std::string attach_loop(const fs::path& file, bool autoclear, std::string& device, LoopHandle& held) {
  const LoopHandle control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (control.fd() < 0) return failed_with("no loop device: /dev/loop-control");
  const LoopHandle backing(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  if (backing.fd() < 0) return failed_with("open " + file.native());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int n = ::ioctl(control.fd(), LOOP_CTL_GET_FREE);
    if (n < 0) return failed_with("no free loop device");
    const std::string name = "/dev/loop" + std::to_string(n);
    LoopHandle loop(::open(name.c_str(), O_RDWR | O_CLOEXEC));
    if (loop.fd() < 0) {
      // A device the kernel has just made may not have its node yet.
      if (errno != ENOENT) return failed_with("open " + name);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing.fd());
    config.info.lo_flags = autoclear ? LO_FLAGS_AUTOCLEAR : 0;
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), file.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(loop.fd(), LOOP_CONFIGURE, &config) == 0) {
      device = name;
      held = std::move(loop);
      return {};
    }
    if (errno != EBUSY) return failed_with("attach " + file.native() + " to " + name);
  }
  return "every free loop device was taken before the image was in it";
}

// The device holds backing still (and so is still the one attached to it):
// one that was let go of may be another program's now.
bool loop_holds(int fd, const struct stat& backing) {
  loop_info64 info{};
  return ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_device == backing.st_dev &&
         info.lo_inode == backing.st_ino;
}

// Lets go of device if it still holds backing. The kernel does so at once
// when nothing else has the device open, else at its last close; older
// kernels answer EBUSY while anything (a file system just unmounted) still
// has it: a few more tries.
void let_go(const std::string& device, const struct stat& backing) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    const LoopHandle loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (loop.fd() < 0 || !loop_holds(loop.fd(), backing)) return;
    if (::ioctl(loop.fd(), LOOP_CLR_FD) == 0 || errno != EBUSY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The device opened for this process alone, once no file system has it
// mounted anywhere: a process that made a mount namespace of its own while
// it was mounted keeps a copy of the mount that umount does not reach (where
// mounts do not propagate), and a FUSE daemon writes what it still holds
// only once that copy goes too. -1 after half a minute.
LoopHandle unmounted_everywhere(const std::string& device) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    LoopHandle loop(::open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
    if (loop.fd() >= 0 || errno != EBUSY) return loop;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return LoopHandle();
}

fs::path key_of(const fs::path& image) { return fs::absolute(image).lexically_normal(); }

// The drive's bytes into another file, holes kept.
std::string copy_image(const fs::path& from, const fs::path& to) {
  if (run("cp --sparse=always " + quoted(from) + " " + quoted(to) + " 2>/dev/null") != 0)
    return "cp " + from.native() + " failed";
  return {};
}

}  // namespace

Drives::~Drives() {
  take_away_all();
  if (!scratch_.empty()) {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
}

void Drives::take_away_all() {
  // A FUSE file system is unmounted as eject does, so that its daemon ends
  // now; the rest lazily, the last mounted first.
  for (const auto& point : fuse_points_) (void)run("umount " + quoted(point) + " 2>/dev/null");
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  fuse_points_.clear();
  points_.clear();
  mounts_.clear();
  let_go_of_numbers();
  // What mount_image attached the kernel lets go of with its mount.
  for (const auto& a : attached_)
    if (!a.by_mount) let_go(a.device, a.backing);
  attached_.clear();
}

Drives::Attached* Drives::ours(const std::string& device) {
  for (auto& a : attached_)
    if (a.device == device) return &a;
  return nullptr;
}

std::string Drives::attach(const fs::path& image, Kind kind, std::string& device) {
  if (!device.empty()) return "attach takes whichever device is free (put_in_slot keeps one)";
  if (auto failed = make_image(image, kind); !failed.empty()) return failed;
  Attached a;
  a.file = image;
  a.image = key_of(image);
  if (::stat(image.c_str(), &a.backing) != 0) return failed_with("stat " + image.native());
  LoopHandle held;
  if (auto failed = attach_loop(image, false, a.device, held); !failed.empty()) return failed;
  device = a.device;
  attached_.push_back(std::move(a));
  return {};
}

std::string Drives::attach_on_another_device(const fs::path& image, Kind kind, const std::string& avoid,
                                             std::string& device) {
  std::string first;
  if (auto failed = attach(image, kind, first); !failed.empty()) return failed;
  if (first != avoid) {
    device = first;
    return {};
  }
  // The kernel gave avoid back: held by the image, it cannot give it again.
  std::string second;
  auto failed = attach(image, kind, second);
  detach(first);
  if (failed.empty()) device = second;
  return failed;
}

std::string Drives::mount_image(const fs::path& image, const fs::path& point, Kind kind) {
  return mount_attached(image, point, kind, "");
}

std::string Drives::mount_attached(const fs::path& image, const fs::path& point, Kind kind,
                                   const std::string& avoid) {
  if (auto failed = make_image(image, kind); !failed.empty()) return failed;
  // Already mounted from elsewhere: the same drive, through the same device
  // (two devices holding one btrfs would be two drives of the same id).
  for (const auto& a : attached_)
    if (a.by_mount && a.image == key_of(image)) return mount_device(a.device, point, kind);
  Attached a;
  a.file = image;
  a.image = key_of(image);
  a.by_mount = true;
  if (::stat(image.c_str(), &a.backing) != 0) return failed_with("stat " + image.native());
  // With autoclear, as mount -o loop attaches: the kernel lets go of the
  // device once its file system is unmounted, or the test's process ends,
  // and the device is held here only until the mount holds it.
  LoopHandle held;
  if (auto failed = attach_loop(image, true, a.device, held); !failed.empty()) return failed;
  if (!avoid.empty() && a.device == avoid) {
    LoopHandle other;
    if (auto failed = attach_loop(image, true, a.device, other); !failed.empty()) return failed;
    held = std::move(other);  // avoid's last close: the kernel lets go of it
  }
  attached_.push_back(a);
  const std::string failed = mount_device(a.device, point, kind);
  if (!failed.empty()) std::erase_if(attached_, [&](const Attached& x) { return x.device == a.device; });
  return failed;
}

std::string Drives::mount_image_on_another_device(const fs::path& image, const fs::path& point, Kind kind,
                                                  const fs::path& than) {
  for (const auto& a : attached_)
    if (a.by_mount && a.image == key_of(image)) return "the image is mounted still";
  const auto last = last_mount_.find(key_of(than.empty() ? image : than));
  if (last == last_mount_.end()) return "the image was not mounted before";
  const LastMount was = last->second;
  if (kind == Kind::Btrfs) hold_number(was.number);
  const std::string failed = mount_attached(image, point, kind, was.device);
  let_go_of_numbers();
  if (!failed.empty()) return failed;
  if (device_number(point) == was.number)
    return "the mount shows the device number it had: " + std::to_string(major(was.number)) + ":" +
           std::to_string(minor(was.number));
  return {};
}

std::string Drives::copy_drive(const fs::path& image, const fs::path& copy) {
  for (const auto& a : attached_)
    if (a.image == key_of(image)) return image.native() + " is in a loop device still: its bytes may be changing";
  return copy_image(image, copy);
}

std::string Drives::put_in_slot(const fs::path& image, Kind kind, std::string& slot) {
  if (auto failed = make_image(image, kind); !failed.empty()) return failed;
  if (slot.empty()) {
    const fs::path file = image.native() + ".slot";
    if (auto failed = copy_image(image, file); !failed.empty()) return failed;
    Attached a;
    a.file = file;
    a.image = key_of(image);
    a.slot = true;
    if (::stat(file.c_str(), &a.backing) != 0) return failed_with("stat " + file.native());
    LoopHandle held;
    if (auto failed = attach_loop(file, false, a.device, held); !failed.empty()) return failed;
    slot = a.device;
    attached_.push_back(std::move(a));
    return {};
  }
  Attached* a = ours(slot);
  if (a == nullptr || !a->slot) return slot + " is not a slot of this test's";
  if (!a->image.empty()) return "a drive is in " + slot + " still";
  const LoopHandle loop = unmounted_everywhere(slot);
  if (loop.fd() < 0) return failed_with(slot + " is mounted still");
  if (!loop_holds(loop.fd(), a->backing)) return slot + " no longer holds the slot's file";
  if (auto failed = copy_image(image, a->file); !failed.empty()) return failed;
  // What the device read of the drive before is not the new drive's.
  if (::ioctl(loop.fd(), LOOP_SET_CAPACITY, 0) != 0) return failed_with("set the capacity of " + slot);
  if (::ioctl(loop.fd(), BLKFLSBUF, 0) != 0) return failed_with("flush " + slot);
  a->image = key_of(image);
  return {};
}

std::string Drives::take_out_of_slot(const std::string& slot) {
  Attached* a = ours(slot);
  if (a == nullptr || !a->slot) return slot + " is not a slot of this test's";
  if (a->image.empty()) return "no drive is in " + slot;
  const LoopHandle loop = unmounted_everywhere(slot);
  if (loop.fd() < 0) return failed_with(slot + " is mounted still");
  if (!loop_holds(loop.fd(), a->backing)) return slot + " no longer holds the slot's file";
  if (::ioctl(loop.fd(), BLKFLSBUF, 0) != 0) return failed_with("flush " + slot);
  if (auto failed = copy_image(a->file, a->image); !failed.empty()) return failed;
  a->image.clear();
  return {};
}

std::string Drives::make_image(const fs::path& image, Kind kind) {
  if (fs::exists(image)) return {};
  // btrfs wants a little over 100 MiB, xfs 300 MiB; the files are sparse.
  const std::string size = kind == Kind::Btrfs ? "160M" : kind == Kind::Xfs ? "320M" : "32M";
  std::string mkfs;
  switch (kind) {
    case Kind::Ext4: mkfs = "mkfs.ext4 -q -F"; break;
    case Kind::Btrfs: mkfs = "mkfs.btrfs -q -f"; break;
    case Kind::ExFat: mkfs = "mkfs.exfat"; break;
    case Kind::Xfs: mkfs = "mkfs.xfs -q -f"; break;
    case Kind::Fat: mkfs = "mkfs.vfat"; break;
  }
  const std::string tool = mkfs.substr(0, mkfs.find(' '));
  if (!has_tool(tool)) return "skip: " + tool + " is not installed";
  if (run("truncate -s " + size + " " + quoted(image) + " && " + mkfs + " " + quoted(image) + " >/dev/null 2>&1") != 0)
    return tool + " failed";
  return {};
}

std::string Drives::mount_device(const std::string& device, const fs::path& point, Kind kind) {
  fs::create_directories(point);
  if (kind == Kind::ExFat) {
    if (!has_tool("mount.exfat-fuse")) return "skip: mount.exfat-fuse is not installed";
    if (!fs::exists("/dev/fuse")) return "skip: no /dev/fuse";
    if (run("mount.exfat-fuse " + device + " " + quoted(point) + " >/dev/null 2>&1") != 0)
      return "mount.exfat-fuse failed";
    fuse_points_.push_back(point);
  } else if (run("mount -t " + std::string(type_of(kind)) + (kind == Kind::Xfs ? " -o nouuid " : " ") + device + " " +
                 quoted(point) + " 2>/dev/null") != 0) {
    // Not every kernel has every file system (vfat is often left out of
    // the small kernels of virtual machines); the list is read after the
    // mount, which loads a driver built as a module.
    if (!kernel_has(type_of(kind))) return "skip: this kernel has no " + std::string(type_of(kind));
    return "mount failed";
  }
  mounts_.emplace_back(point, device);
  points_.push_back(point);
  if (const Attached* a = ours(device); a != nullptr && !a->image.empty())
    last_mount_[a->image] = LastMount{device, device_number(point)};
  return {};
}

std::string Drives::mount_again(const fs::path& point, Kind kind) {
  const std::string device = loop_device_at(point);
  // A device mount_image attached goes with its last unmount, and may be
  // another program's at once.
  const Attached* a = ours(device);
  if (a == nullptr || a->by_mount) return point.native() + " is not mounted from a device held here";
  if (unmount(point) != 0) return "umount " + point.native() + " failed";
  // The daemon of a FUSE file system writes what it still holds before it
  // lets go of the device: the next one reads it from there.
  if (unmounted_everywhere(device).fd() < 0) return failed_with(device + " is mounted still");
  return mount_device(device, point, kind);
}

void Drives::detach(const std::string& device) {
  const auto it = std::find_if(attached_.begin(), attached_.end(), [&](const Attached& a) { return a.device == device; });
  if (it == attached_.end()) return;
  const struct stat backing = it->backing;
  const bool by_mount = it->by_mount;
  attached_.erase(it);
  if (!by_mount) let_go(device, backing);
}

std::string Drives::loop_device_at(const fs::path& point) const {
  // The last mount at point is the one seen there.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
    if (it->first == point) return it->second;
  return {};
}

dev_t Drives::device_number(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

void Drives::hold_number(dev_t number) {
  // The kernel hands out the lowest free number of those (major 0) to each
  // new mount that has no device of its own: mounts of our own take them up
  // to number, or until one shows that number is not free.
  if (number == 0 || major(number) != 0) return;
  if (scratch_.empty()) {
    std::string dir = (fs::temp_directory_path() / "vellox-drives-XXXXXX").native();
    if (::mkdtemp(dir.data()) == nullptr) return;
    scratch_ = dir;
  }
  for (int i = 0; i < 256; ++i) {
    const fs::path point = scratch_ / std::to_string(holders_.size());
    fs::create_directories(point);
    if (!mount_in_memory(point)) return;
    holders_.push_back(point);
    if (minor(device_number(point)) >= minor(number)) return;
  }
}

void Drives::let_go_of_numbers() {
  for (const auto& point : holders_) {
    ::umount2(point.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove(point, ec);
  }
  holders_.clear();
}

std::string Drives::mount_overlay(const fs::path& lower, const fs::path& upper, const fs::path& point) {
  const fs::path work = upper.native() + ".work";
  fs::create_directories(upper);
  fs::create_directories(work);
  fs::create_directories(point);
  const std::string options = "lowerdir=" + lower.native() + ",upperdir=" + upper.native() + ",workdir=" + work.native();
  if (::mount("overlay", point.c_str(), "overlay", 0, options.c_str()) != 0)
    return std::string("mount overlay: ") + std::strerror(errno);
  points_.push_back(point);
  return {};
}

int Drives::unmount(const fs::path& point) {
  const int status = run("umount " + quoted(point) + " 2>/dev/null");
  if (status != 0) return status;
  if (const auto at = std::find(points_.rbegin(), points_.rend(), point); at != points_.rend())
    points_.erase(std::next(at).base());
  std::erase(fuse_points_, point);
  const auto at = std::find_if(mounts_.rbegin(), mounts_.rend(), [&](const auto& mount) { return mount.first == point; });
  if (at == mounts_.rend()) return status;
  const std::string device = at->second;
  mounts_.erase(std::next(at).base());
  // What mount_image attached the kernel lets go of with its last mount:
  // it may be another program's at once.
  const bool still_mounted =
      std::any_of(mounts_.begin(), mounts_.end(), [&](const auto& mount) { return mount.second == device; });
  if (!still_mounted) std::erase_if(attached_, [&](const Attached& a) { return a.by_mount && a.device == device; });
  return status;
}


}  // namespace vellox::testing
