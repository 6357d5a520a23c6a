// Backups, restores and storage moves on the generated storages, each
// measured in the same run beside the standard tool doing the same job:
//   backup   write_backup_archive           zip -r -q -n .png:.jpg:.jpeg:.gif:.webp:.zip
//   restore  check, extract and flush       unzip -q
//   move     copy_storage_tree (copy,       cp -a
//            check, flush)
// and the peak memory of each (ru_maxrss of a fresh child).
//
//   vellox-bench-backup --work DIR --storage-10k DIR --storage-100k DIR [--reps N]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/relocate.h"
#include "backup/restore.h"
#include "storage/marker.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vellox;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vellox-bench-backup: %s\n", what.c_str());
  std::exit(1);
}

// Runs fn in a forked child; answers its wall time in seconds and its peak
// memory in KB. A child that fails ends the benchmark.
struct Run {
  double seconds;
  long peak_kb;
};

Run in_child(const std::function<bool()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a measured run failed");
  return {seconds, usage.ru_maxrss};
}

bool run_tool(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) return false;
  execvp(args[0], args.data());
  _exit(127);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  std::string name;
  double ours;
  long ours_kb;
  std::string baseline;
  double theirs;
  long theirs_kb;
  double target;
};

void fresh(const fs::path& p) {
  fs::remove_all(p);
  fs::create_directories(p.parent_path());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work, s10k, s100k;
  int reps = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--work") work = argv[i + 1];
    else if (key == "--storage-10k") s10k = argv[i + 1];
    else if (key == "--storage-100k") s100k = argv[i + 1];
    else if (key == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    else die("unknown option " + key);
  }
  if (work.empty()) die("usage: vellox-bench-backup --work DIR --storage-10k DIR --storage-100k DIR [--reps N]");
  work = fs::absolute(work);
  std::vector<Row> rows;
  for (const auto& [label, root] : {std::pair<std::string, fs::path>{"10k", s10k}, {"100k", s100k}}) {
    if (root.empty()) continue;
    auto marker = storage::read_storage_marker(root);
    if (!marker) {
      auto made = storage::create_storage_marker(root, "bench-" + label);
      if (!made) die("cannot mark " + root.string());
      marker = *made;
    }
    const std::string id = marker->storageId;
    const fs::path base = work / ("backup-" + label);
    fs::remove_all(base);
    fs::create_directories(base);

    // Backup.
    std::vector<double> ours, theirs;
    long ours_kb = 0, theirs_kb = 0;
    fs::path archive;
    for (int r = 0; r < reps; ++r) {
      fresh(base / "ours");
      auto o = in_child([&] {
        std::atomic<bool> never{false};
        return backup::write_backup_archive(root, base / "ours", id, {100, {}}, never, nullptr).ok();
      });
      fresh(base / "zip.zip");
      auto t = in_child([&] {
        return run_tool({"zip", "-r", "-q", "-n", ".png:.jpg:.jpeg:.gif:.webp:.zip", (base / "zip.zip").string(), "."},
                        root);
      });
      ours.push_back(o.seconds);
      theirs.push_back(t.seconds);
      ours_kb = std::max(ours_kb, o.peak_kb);
      theirs_kb = std::max(theirs_kb, t.peak_kb);
    }
    for (const auto& e : fs::recursive_directory_iterator(base / "ours"))
      if (e.path().extension() == ".zip") archive = e.path();
    rows.push_back({"backup " + label, median(ours), ours_kb, "zip -r -q -n …", median(theirs), theirs_kb, 1.25});

    // Restore: the archive checked in full, extracted and flushed.
    ours.clear();
    theirs.clear();
    ours_kb = theirs_kb = 0;
    for (int r = 0; r < reps; ++r) {
      fresh(base / "restored");
      fs::create_directories(base / "restored");
      auto o = in_child([&] {
        auto reader = backup::open_backup_archive(archive);
        return reader && backup::read_backup_marker(*reader) && backup::verify_backup_archive(*reader, base) &&
               backup::extract_backup_archive(*reader, base / "restored");
      });
      fresh(base / "unzipped");
      auto t = in_child([&] { return run_tool({"unzip", "-q", archive.string(), "-d", (base / "unzipped").string()}); });
      ours.push_back(o.seconds);
      theirs.push_back(t.seconds);
      ours_kb = std::max(ours_kb, o.peak_kb);
      theirs_kb = std::max(theirs_kb, t.peak_kb);
    }
    rows.push_back({"restore " + label, median(ours), ours_kb, "unzip -q", median(theirs), theirs_kb, 1.5});

    // Move: the copy with its check.
    ours.clear();
    theirs.clear();
    ours_kb = theirs_kb = 0;
    for (int r = 0; r < reps; ++r) {
      fresh(base / "moved");
      fs::create_directories(base / "moved");
      auto o = in_child([&] { return backup::copy_storage_tree(root, base / "moved", std::nullopt, nullptr).ok(); });
      fresh(base / "copied");
      auto t = in_child([&] { return run_tool({"cp", "-a", root.string(), (base / "copied").string()}); });
      ours.push_back(o.seconds);
      theirs.push_back(t.seconds);
      ours_kb = std::max(ours_kb, o.peak_kb);
      theirs_kb = std::max(theirs_kb, t.peak_kb);
    }
    rows.push_back({"move (copy) " + label, median(ours), ours_kb, "cp -a", median(theirs), theirs_kb, 1.3});
    fs::remove_all(base);
  }

  std::printf("\n%-18s %10s %9s   %-16s %10s %9s %7s  %s\n", "measurement", "median", "peak", "baseline", "median",
              "peak", "ratio", "target");
  for (const auto& r : rows) {
    const double ratio = r.ours / r.theirs;
    std::printf("%-18s %9.3fs %7.1fMB   %-16s %9.3fs %7.1fMB %6.2fx  <= %.2fx %s\n", r.name.c_str(), r.ours,
                r.ours_kb / 1024.0, r.baseline.c_str(), r.theirs, r.theirs_kb / 1024.0, ratio, r.target,
                ratio <= r.target ? "met" : "MISSED");
  }
  std::printf("\nmedians of %d runs each, interleaved with the baseline; peak memory: ru_maxrss of the child\n", reps);
  return 0;
}
