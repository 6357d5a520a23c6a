// Backups, restores and storage moves on the generated storages, each
// measured in the same run beside the standard tool doing the same job:
//   backup   write_backup_archive           zip -r -q -n .png:.jpg:.jpeg:.gif:.webp:.zip
//                                           (and the same; sync -f)
//   restore  check, extract and flush       unzip -q (and unzip -q; sync -f)
//   move     copy_storage_tree (copy,       cp -a (and cp -a; sync -f)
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
#include <memory>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/relocate.h"
#include "backup/restore.h"
#include "platform/root_folder.h"
#include "storage/marker.h"
#include "rows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vellox;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vellox-bench-backup: %s\n", what.c_str());
  std::exit(1);
}

// A folder opened as the app opens a storage's root folder (or a move's
// target).
std::shared_ptr<const platform::RootFolder> open_root(const fs::path& path) {
  auto folder = platform::RootFolder::open(path);
  if (!folder) die("cannot open the folder " + path.string());
  return std::move(folder).value();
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

// Ours, the tool alone and the tool followed by a flush, interleaved run by
// run; one row beside each baseline.
void measure_pair(std::vector<Row>& rows, const std::string& name, int reps, double target,
                  const std::string& plain_label, const std::string& flushed_label, const std::function<Run()>& ours,
                  const std::function<Run(bool flush)>& theirs) {
  std::vector<double> o_s, p_s, f_s;
  long o_kb = 0, p_kb = 0, f_kb = 0;
  for (int r = 0; r < reps; ++r) {
    const Run o = ours();
    const Run p = theirs(false);
    const Run f = theirs(true);
    o_s.push_back(o.seconds);
    p_s.push_back(p.seconds);
    f_s.push_back(f.seconds);
    o_kb = std::max(o_kb, o.peak_kb);
    p_kb = std::max(p_kb, p.peak_kb);
    f_kb = std::max(f_kb, f.peak_kb);
  }
  rows.push_back({name, median(o_s), o_kb, plain_label, median(p_s), p_kb, target});
  rows.push_back({name, median(o_s), o_kb, flushed_label, median(f_s), f_kb, target});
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
    // The storage folder, opened once as the app opens the storage it
    // connects: the backup and the copy read beneath it.
    const auto folder = open_root(root);
    auto marker = storage::read_storage_marker(*folder, root);
    if (!marker) {
      auto made = storage::create_storage_marker(*folder, root, "bench-" + label);
      if (!made) die("cannot mark " + root.string());
      marker = *made;
    }
    const std::string id = marker->storage_id;
    const fs::path base = work / ("backup-" + label);
    fs::remove_all(base);
    fs::create_directories(base);

    // Backup: the archive is flushed before it is moved in; zip flushes
    // nothing, so it is also measured followed by a flush.
    const fs::path zipped = base / "zip.zip";
    measure_pair(
        rows, "backup " + label, reps, 1.25, "zip -r -q -n …", "zip …; sync -f",
        [&] {
          fresh(base / "ours");
          return in_child([&] {
            std::atomic<bool> never{false};
            return backup::write_backup_archive(*folder, root, base / "ours", id, {100, {}}, never, nullptr).ok();
          });
        },
        [&](bool flush) {
          fresh(zipped);
          return in_child([&] {
            return flush ? run_tool({"sh", "-c", "zip -r -q -n .png:.jpg:.jpeg:.gif:.webp:.zip \"$0\" . && sync -f \"$0\"",
                                     zipped.string()},
                                    root)
                         : run_tool({"zip", "-r", "-q", "-n", ".png:.jpg:.jpeg:.gif:.webp:.zip", zipped.string(), "."},
                                    root);
          });
        });
    // Each phase leaves only what the next needs: the 100k copies are large.
    fs::remove_all(zipped);
    fs::path archive;
    for (const auto& e : fs::recursive_directory_iterator(base / "ours"))
      if (e.path().extension() == ".zip") archive = e.path();

    // Restore: the archive checked in full, extracted and flushed. The
    // flush (one syncfs) costs whatever else the machine has left unwritten,
    // so the tool is also measured followed by the same flush.
    const fs::path unzipped = base / "unzipped";
    measure_pair(
        rows, "restore " + label, reps, 1.5, "unzip -q", "unzip -q; sync -f",
        [&] {
          fresh(base / "restored");
          fs::create_directories(base / "restored");
          // The folder restored into plays the storage, beneath which the
          // restore checks its space and writes.
          const auto restored = open_root(base / "restored");
          return in_child([&] {
            auto reader = backup::open_backup_archive(archive);
            return reader && backup::read_backup_marker(*reader) &&
                   backup::verify_backup_archive(*restored, *reader, base / "restored") &&
                   backup::extract_backup_archive(*restored, *reader, base / "restored");
          });
        },
        [&](bool flush) {
          fresh(unzipped);
          return in_child([&] {
            return flush ? run_tool({"sh", "-c", "unzip -q \"$0\" -d \"$1\" && sync -f \"$1\"", archive.string(),
                                     unzipped.string()})
                         : run_tool({"unzip", "-q", archive.string(), "-d", unzipped.string()});
          });
        });
    fs::remove_all(base / "restored");
    fs::remove_all(unzipped);

    // Move: the copy with its check and its flush.
    const fs::path copied = base / "copied";
    measure_pair(
        rows, "move (copy) " + label, reps, 1.3, "cp -a", "cp -a; sync -f",
        [&] {
          fresh(base / "moved");
          fs::create_directories(base / "moved");
          // The target folder, opened once as the move opens it.
          const auto moved = open_root(base / "moved");
          return in_child([&] {
            backup::TargetCopy copy;
            return backup::copy_storage_tree(*folder, root, *moved, base / "moved", copy, std::nullopt, nullptr).ok();
          });
        },
        [&](bool flush) {
          fresh(copied);
          return in_child([&] {
            return flush ? run_tool({"sh", "-c", "cp -a \"$0\" \"$1\" && sync -f \"$1\"", root.string(),
                                     copied.string()})
                         : run_tool({"cp", "-a", root.string(), copied.string()});
          });
        });
    fs::remove_all(base);
  }

  std::printf("\n%-18s %10s %9s   %-18s %10s %9s %7s  %s\n", "measurement", "median", "peak", "baseline", "median",
              "peak", "ratio", "target");
  for (const auto& r : rows) {
    const double ratio = r.ours / r.theirs;
    std::printf("%-18s %9.3fs %7.1fMB   %-18s %9.3fs %7.1fMB %6.2fx  <= %.2fx %s\n", r.name.c_str(), r.ours,
                r.ours_kb / 1024.0, r.baseline.c_str(), r.theirs, r.theirs_kb / 1024.0, ratio, r.target,
                ratio <= r.target ? "met" : "MISSED");
    bench_rows::emit(bench_rows::format("%s (peak %.1f MB)", r.name.c_str(), r.ours_kb / 1024.0),
                     bench_rows::format("%.3f s", r.ours),
                     bench_rows::format("%s (peak %.1f MB)", r.baseline.c_str(), r.theirs_kb / 1024.0),
                     bench_rows::format("%.3f s", r.theirs), bench_rows::format("%.2fx", ratio),
                     bench_rows::format("<= %.2fx", r.target), ratio <= r.target ? "met" : "MISSED");
  }
  std::printf("\nmedians of %d runs each, interleaved with the baseline; peak memory: ru_maxrss of the child\n", reps);
  return 0;
}
