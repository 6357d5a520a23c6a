// vellox-bench: how fast the storage core is against the least the machine
// must do for the same job, measured in the same run.
//
//   vellox-bench --work DIR --storage-10k DIR --storage-100k DIR
//                [--save-reps N] [--scan-reps N] [--open-reps N] [--empty-reps N]
//                [--chain-levels N]
//                [--only LIST]
//
// Each measurement runs interleaved with its baseline (one of each per
// repetition, after warm-up runs that fill the page cache), and the table
// gives the medians and their ratio:
//   save      save_memo_content of a 2 KB memo through the dispatcher, against
//             the same bytes written to a temporary file, fsynced, renamed
//             over the target and the folder fsynced;
//   scan      load_tree (dispatch and reply text) and scan_storage of the
//             10k and 100k storages, against `find <root> -name '*.md'`,
//             and scan_storage also against the same find reading every
//             memo's times (-printf '%T@ %B@'), the least the tree needs;
//             the same for a chain of 1,000 nested folders (--chain-levels)
//             with a memo on every level, where load_tree must also stay
//             under 300 ms (it runs on the thread that draws the window);
//   open      open_storage on the unmarked 100k storage (marker and
//             configuration removed before each run) and on the marked one
//             (the everyday opening), against the same durable-write floor
//             as the save;
//   stats     storage_stats of the 100k storage, against
//             `find <root> -type f -printf '%s\n'` (one walk that stats every
//             file);
//   trash     list_trash and search_trash (a word found nowhere, so every
//             trashed memo is read) with 1,000 bundles in the 10k storage,
//             against reading every restore record (find -exec cat) and
//             against grep -r -i -F over the trash folder; emptying 100, 300
//             and 1,000 bundles of the 10k storage (a fresh copy each time),
//             against what each bundle needs at least (a durable rename, its
//             record rewritten durably, g_file_trash), with the cost of each
//             added bundle to show that the emptying grows linearly;
//   memory    peak resident memory (ru_maxrss from wait4) of a fresh child
//             process per operation, and of the find baselines.
//
// The user folders (HOME, XDG_*) point into --work, so the benchmark never
// touches the real configuration. The storages are made by
// vellox-storage-gen; bench/run.sh does all of it.
//
// The baselines use the system calls directly, not src/platform: they are
// the floor that the app's own file layer is held to.
#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver.h"
#include "index/search_index.h"
#include "json/write.h"
#include "platform/root_folder.h"
#include "storage/scan.h"
#include "trash/bundle.h"
#include "rows.h"

extern char** environ;

namespace {

using namespace vellox;
namespace fs = std::filesystem;
using bench::Clock;
using bench::die;
using bench::median;
using bench::ms_since;
using bench::point_user_dirs_at;
using bench::self_exe;

// The storage folder, opened once as the app opens the storage it connects:
// the scans read beneath it.
std::shared_ptr<const platform::RootFolder> open_root(const fs::path& root) {
  auto folder = platform::RootFolder::open(root);
  if (!folder) die("cannot open the storage folder " + root.string());
  return std::move(folder).value();
}

// --- the app, as a page reaches it ------------------------------------------------

// Answers read as JSON. load_tree borrows the search index: an app context
// without one yet gets an empty index here (a second registration is refused
// anyway).
class App : public bench::App {
 public:
  App() { context().state().emplace<index::SearchIndex>(); }
  Json must(const std::string& command, Json args) {
    return Json::parse(bench::App::must(command, std::move(args)).text);
  }
};

// --- processes ---------------------------------------------------------------------

struct ChildRun {
  double ms = 0;
  long max_rss_kb = 0;
  int status = 0;
};

// Runs argv with its standard output on /dev/null and waits for it.
ChildRun run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ChildRun run;
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  struct rusage usage {};
  if (wait4(pid, &run.status, 0, &usage) < 0) die("wait4 failed");
  run.ms = ms_since(t0);
  run.max_rss_kb = usage.ru_maxrss;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// --- the durable-write floor ------------------------------------------------------

void fsync_folder(const fs::path& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) die("floor: fsync folder");
  ::close(dfd);
}

void floor_write(const fs::path& target, const std::string& bytes) {
  const fs::path tmp = target.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die("floor: open " + tmp.string());
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) die("floor: write");
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) die("floor: fsync");
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) die("floor: rename");
  fsync_folder(target.parent_path());
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// --- the table -----------------------------------------------------------------------

struct Row {
  std::string name;
  double value_ms = 0;
  std::string baseline;
  double baseline_ms = 0;
  double target = 0;  // 0: none
  int reps = 0;
  std::string note;
  double limit_ms = 0;  // a time not to exceed, instead of a ratio; 0: none
};

std::vector<Row> g_rows;

void print_rows() {
  std::printf("\n%-34s %10s   %-30s %10s %8s  %s\n", "measurement", "median", "baseline", "median", "ratio",
              "target");
  for (const Row& r : g_rows) {
    const double ratio = r.baseline_ms > 0 ? r.value_ms / r.baseline_ms : 0;
    std::string target = "-";
    std::string target_text = "-";
    std::string verdict;
    if (r.limit_ms > 0) {
      target_text = bench_rows::format("<= %.0f ms", r.limit_ms);
      verdict = r.value_ms <= r.limit_ms ? "met" : "MISSED";
    } else if (r.target > 0) {
      target_text = bench_rows::format("<= %.1fx", r.target);
      verdict = ratio <= r.target ? "met" : "MISSED";
    }
    if (!verdict.empty()) target = target_text + " " + verdict;
    std::printf("%-34s %8.2f ms   %-30s %8.2f ms %7.2fx  %s  (n=%d)%s%s\n", r.name.c_str(), r.value_ms,
                r.baseline.c_str(), r.baseline_ms, ratio, target.c_str(), r.reps, r.note.empty() ? "" : "  ",
                r.note.c_str());
    bench_rows::emit(r.note.empty() ? r.name : r.name + " (" + r.note + ")", bench_rows::format("%.2f ms", r.value_ms),
                     r.baseline, r.baseline_ms > 0 ? bench_rows::format("%.2f ms", r.baseline_ms) : "-",
                     r.baseline_ms > 0 ? bench_rows::format("%.2fx", ratio) : "-", target_text, verdict);
  }
}

// --- setup ---------------------------------------------------------------------------

// A 2 KB memo in two versions that differ in one line, so every save writes.
std::vector<std::string> two_kb_lines(int version) {
  std::vector<std::string> lines = {"# 주간 회의록 2024-05", ""};
  const char* body[] = {"- 배포 일정 확인: v2.3 release 는 다음 주 화요일 09:30 에 진행한다.",
                        "- 고객 문의 정리 후 답변 초안을 작성하고 팀 리뷰를 요청할 것.",
                        "1. 검색 화면의 버튼 배치를 바꾸고 사용자 테스트를 한 번 더 한다.",
                        "그리고 다음 회의 전까지 자료 조사 결과를 요약해서 공유하기로 했다. PDF 로 정리.",
                        "![화면](.assets/img_0001.png)"};
  size_t size = 0;
  for (int i = 0; size < 1900; ++i) {
    lines.emplace_back(body[i % 5]);
    size += lines.back().size() + 2;
  }
  lines.push_back("버전 " + std::to_string(version));
  return lines;
}

struct Paths {
  fs::path work;
  fs::path s10k;
  fs::path s100k;
};

void reset_storage_identity(const fs::path& work, const fs::path& root) {
  std::error_code ec;
  fs::remove(root / ".vellox-storage", ec);
  fs::remove_all(work / "user/config/Vellox", ec);
}

// --- benchmarks ----------------------------------------------------------------------

void bench_save(App& app, const Paths& p, int reps) {
  if (!app.has("save_memo_content")) {
    g_rows.push_back({"save_memo_content 2 KB", 0, "(skipped: command not registered)", 0, 1.2, 0, ""});
    return;
  }
  const fs::path root = p.work / "save-storage";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / ".assets");
  // The memo starts as the app would have written it.
  const std::string memo = "회의록.md";
  {
    std::string text;
    for (const auto& l : two_kb_lines(0)) text += l + "\r\n";
    text += "<!-- vellox created: 2024-05-02 10:15 -->\r\n";
    std::ofstream(root / memo, std::ios::binary) << text;
    std::ofstream(root / ".assets/img_0001.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
  }
  app.open(root);
  // The floor writes exactly the bytes that the save leaves on disk.
  std::string bytes[2];
  for (int v = 0; v < 2; ++v) {
    app.must("save_memo_content", Json{{"path", memo}, {"lines", two_kb_lines(v + 1)}});
    bytes[v] = read_all(root / memo);
  }
  const fs::path floor_target = root / "floor.md";
  floor_write(floor_target, bytes[1]);

  // The arguments are made before the clock starts: a page hands the
  // command its text ready made.
  const Json args[2] = {Json{{"path", memo}, {"lines", two_kb_lines(1)}},
                        Json{{"path", memo}, {"lines", two_kb_lines(2)}}};
  std::vector<double> save_ms, floor_ms;
  for (int i = -5; i < reps; ++i) {
    const int v = (i + 5) % 2;  // the setup left version 2 on disk
    Json payload = args[v];
    auto t0 = Clock::now();
    App::Reply a = app.call("save_memo_content", std::move(payload));
    const double s = ms_since(t0);
    if (!a.ok || !Json::parse(a.text).value("written", false)) die("save did not write: " + a.text);
    t0 = Clock::now();
    floor_write(floor_target, bytes[v]);
    const double f = ms_since(t0);
    if (i >= 0) {
      save_ms.push_back(s);
      floor_ms.push_back(f);
    }
  }
  g_rows.push_back({"save_memo_content 2 KB", median(save_ms), "tmp+fsync+rename+dir fsync", median(floor_ms), 1.2,
                    reps, std::to_string(bytes[1].size()) + " bytes"});
}

void bench_scan(App& app, const fs::path& root, const std::string& label, int reps) {
  app.open(root);
  const bool have_load_tree = app.has("load_tree");
  const std::vector<std::string> find_argv = {"find", root.string(), "-name", "*.md"};
  auto run_load_tree = [&] {
    const auto t0 = Clock::now();
    App::Reply a = app.call("load_tree", Json::object());
    const double ms = ms_since(t0);
    if (!a.ok) die("load_tree failed: " + a.text);
    if (a.text.size() < 10) die("load_tree answered nothing");
    return ms;
  };
  const auto folder = open_root(root);
  auto run_scan = [&] {
    const auto t0 = Clock::now();
    auto tree = storage::scan_storage(*folder, root, "", 1);
    const double ms = ms_since(t0);
    if (!tree) die("scan_storage failed");
    return ms;
  };
  // The tree needs every memo's times, which `find -name` never reads (it
  // goes by the listing's entry types alone); the second baseline also
  // stats each memo, which is the least the scan must do.
  const std::vector<std::string> find_stat_argv = {"find", root.string(), "-name", "*.md", "-printf", "%T@ %B@\\n"};
  auto run_find = [&](const std::vector<std::string>& argv) {
    ChildRun r = run_child(argv);
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) die("find failed");
    return r.ms;
  };
  // Warm the page cache and the dentry cache for every contestant.
  for (int i = 0; i < 2; ++i) {
    run_find(find_argv);
    run_find(find_stat_argv);
    run_scan();
    if (have_load_tree) run_load_tree();
  }
  std::vector<double> lt, sc, fd, fs_;
  for (int i = 0; i < reps; ++i) {
    if (have_load_tree) lt.push_back(run_load_tree());
    sc.push_back(run_scan());
    fd.push_back(run_find(find_argv));
    fs_.push_back(run_find(find_stat_argv));
  }
  const double find_ms = median(fd);
  if (have_load_tree)
    g_rows.push_back({"load_tree " + label, median(lt), "find -name '*.md'", find_ms, 1.5, reps, "incl. reply text"});
  else
    g_rows.push_back({"load_tree " + label, 0, "(skipped: command not registered)", 0, 1.5, 0, ""});
  g_rows.push_back({"scan_storage " + label, median(sc), "find -name '*.md'", find_ms, 1.5, reps, ""});
  g_rows.push_back({"scan_storage " + label, median(sc), "find -name '*.md' -printf %T@%B@", median(fs_), 0, reps,
                    "baseline stats each memo too"});
}

// A chain of `levels` nested folders (a/b/c, then d below d) with a memo on
// every level linking an image of the store, made once in the work folder.
fs::path deep_chain(const Paths& p, int levels) {
  const fs::path root = p.work / ("chain-" + std::to_string(levels));
  const fs::path done = p.work / ("chain-" + std::to_string(levels) + ".made");
  if (fs::exists(done)) return root;
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / ".assets");
  std::ofstream(root / ".assets/x.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
  fs::path folder = root;
  std::string up;
  for (int level = 1; level <= levels; ++level) {
    folder /= level == 1 ? "a" : level == 2 ? "b" : level == 3 ? "c" : "d";
    up += "../";
    fs::create_directory(folder);
    std::ofstream(folder / "메모.md", std::ios::binary)
        << "# 메모 " << level << "\r\n\r\n![](" << up << ".assets/x.png)\r\n"
        << "<!-- vellox created: 2024-05-02 10:15 -->\r\n";
  }
  std::ofstream(done) << levels << "\n";
  return root;
}

// load_tree and the scan of a deep chain: every folder's path is as long
// as its depth, so whatever the scan or the answer does per level with the
// whole path makes the chain quadratic. find lists the same memos, each
// with its whole path.
void bench_deep_chain(App& app, const Paths& p, int levels, int reps) {
  const fs::path root = deep_chain(p, levels);
  app.open(root);
  const std::string label = "chain " + std::to_string(levels) + " deep";
  const std::vector<std::string> find_argv = {"find", root.string(), "-name", "*.md"};
  auto run_load_tree = [&] {
    const auto t0 = Clock::now();
    App::Reply a = app.call("load_tree", Json::object());
    const double ms = ms_since(t0);
    if (!a.ok) die("load_tree failed: " + a.text);
    std::size_t memos = 0;
    for (auto at = a.text.find("\"stem\":"); at != std::string::npos; at = a.text.find("\"stem\":", at + 1)) ++memos;
    if (memos != static_cast<std::size_t>(levels)) die("load_tree lost memos of the chain");
    return ms;
  };
  const auto folder = open_root(root);
  auto run_scan = [&] {
    const auto t0 = Clock::now();
    auto tree = storage::scan_storage(*folder, root, "", 1);
    const double ms = ms_since(t0);
    if (!tree) die("scan_storage failed");
    if (storage::collect_tree_memos(*tree).size() != static_cast<std::size_t>(levels)) die("the chain lost memos");
    return ms;
  };
  auto run_find = [&] {
    ChildRun r = run_child(find_argv);
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) die("find failed");
    return r.ms;
  };
  for (int i = 0; i < 2; ++i) {
    run_find();
    run_scan();
    run_load_tree();
  }
  std::vector<double> lt, sc, fd;
  for (int i = 0; i < reps; ++i) {
    lt.push_back(run_load_tree());
    sc.push_back(run_scan());
    fd.push_back(run_find());
  }
  const double find_ms = median(fd);
  g_rows.push_back({"load_tree " + label, median(lt), "find -name '*.md'", find_ms, 0, reps,
                    "a memo on every level", 300});
  g_rows.push_back({"scan_storage " + label, median(sc), "find -name '*.md'", find_ms, 0, reps, ""});
}

void bench_open(App& app, const Paths& p, const fs::path& root, const std::string& label, int reps) {
  // Floor for comparison: one durable replacement in the same file system.
  const fs::path floor_target = p.work / "save-storage/floor-open.md";
  fs::create_directories(floor_target.parent_path());
  const std::string bytes(600, 'x');
  floor_write(floor_target, bytes);
  // Two warm-up rounds, then reps timed rounds of the opening (after
  // prepare) and of the floor write, side by side.
  auto measure = [&](const std::function<void()>& prepare, const std::function<void()>& open) {
    std::vector<double> op, fl;
    for (int i = -2; i < reps; ++i) {
      prepare();
      auto t0 = Clock::now();
      open();
      const double o = ms_since(t0);
      t0 = Clock::now();
      floor_write(floor_target, bytes);
      const double f = ms_since(t0);
      if (i >= 0) {
        op.push_back(o);
        fl.push_back(f);
      }
    }
    return std::pair{median(op), median(fl)};
  };
  auto [unmarked, unmarked_floor] = measure([&] { reset_storage_identity(p.work, root); },
                                            [&] {
                                              Json outcome = app.must(
                                                  "open_storage",
                                                  Json{{"path", root.string()}, {"createIfEmpty", false}});
                                              if (outcome.value("kind", "") != "opened")
                                                die("open_storage did not open: " + json::dump(outcome));
                                            });
  g_rows.push_back({"open_storage unmarked " + label, unmarked, "tmp+fsync+rename+dir fsync", unmarked_floor, 0, reps,
                    "probe, marker, config; lists 3 folder levels"});
  // The everyday opening: marker in place, the configuration knows it.
  auto [marked, marked_floor] = measure([] {}, [&] { app.open(root); });
  g_rows.push_back({"open_storage marked " + label, marked, "tmp+fsync+rename+dir fsync", marked_floor, 0, reps,
                    "the probe only; config unchanged"});
}

void bench_stats(App& app, const fs::path& root, const std::string& label, int reps) {
  app.open(root);
  const std::vector<std::string> find_argv = {"find", root.string(), "-type", "f", "-printf", "%s\\n"};
  auto run_stats = [&] {
    const auto t0 = Clock::now();
    Json r = app.must("storage_stats", Json::object());
    const double ms = ms_since(t0);
    if (!r.contains("memoCount")) die("storage_stats answered " + json::dump(r));
    return ms;
  };
  auto run_find = [&] { return run_child(find_argv).ms; };
  for (int i = 0; i < 2; ++i) {
    run_stats();
    run_find();
  }
  std::vector<double> st, fd;
  for (int i = 0; i < reps; ++i) {
    st.push_back(run_stats());
    fd.push_back(run_find());
  }
  g_rows.push_back({"storage_stats " + label, median(st), "find -type f -printf '%s'", median(fd), 0, reps,
                    "walks twice by design"});
}

// --- the trash ---------------------------------------------------------------------

constexpr int kTrashBundles = 1000;
constexpr const char* kNowhereWord = "아무데도없는낱말zq";

std::vector<std::string> memo_paths(const fs::path& root) {
  auto tree = storage::scan_storage(*open_root(root), root, "", 1);
  if (!tree) die("scan_storage failed");
  std::vector<std::string> out;
  std::function<void(const storage::FolderNode&)> walk = [&](const storage::FolderNode& folder) {
    for (const auto& memo : folder.memos) out.push_back(memo.path);
    for (const auto& sub : folder.folders) walk(sub);
  };
  for (const auto& memo : tree->memos) out.push_back(memo.path);
  for (const auto& folder : tree->folders) walk(folder);
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  ChildRun r = run_child({"cp", "-a", from.string(), to.string()});
  if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) die("cp -a failed");
}

// The 10k storage with `bundles` of its memos (spread over the whole tree)
// deleted into the trash, made once per run.
fs::path trash_template(App& app, const Paths& p, int bundles) {
  const fs::path dir = p.work / ("trash-" + std::to_string(bundles));
  copy_tree(p.s10k, dir);
  app.open(dir);
  const auto memos = memo_paths(dir);
  if (memos.size() < static_cast<size_t>(bundles)) die("the storage has too few memos");
  const size_t step = memos.size() / bundles;
  for (int i = 0; i < bundles; ++i) app.must("move_to_trash", Json{{"path", memos[i * step]}});
  return dir;
}

fs::path system_trash(const Paths& p) { return p.work / "user/data/Trash"; }

void clear_system_trash(const Paths& p) {
  std::error_code ec;
  fs::remove_all(system_trash(p), ec);
}

// What no emptying can do without, per bundle: its durable rename to the
// new name, its record rewritten durably, and the hand-off to the system
// trash (here of plain folders of one memo each).
double hand_off_floor(const Paths& p, int count) {
  const fs::path dir = p.work / "trash-floor";
  // "b<i>", and "Vellox_b<i>" once renamed.
  const auto folder = [&](const char* prefix, int i) { return dir / (std::string(prefix).append(std::to_string(i))); };
  std::error_code ec;
  fs::remove_all(dir, ec);
  for (int i = 0; i < count; ++i) {
    fs::create_directories(folder("b", i));
    std::ofstream(folder("b", i) / "m.md") << "x";
  }
  clear_system_trash(p);
  const std::string record = "{\n  \"type\": \"memo\",\n  \"emptied\": true\n}";
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    const fs::path from = folder("b", i);
    const fs::path to = folder("Vellox_b", i);
    if (::rename(from.c_str(), to.c_str()) != 0) die("floor: rename");
    fsync_folder(dir);
    floor_write(to / "restore.json", record);
    GFile* file = g_file_new_for_path(to.c_str());
    if (!g_file_trash(file, nullptr, nullptr)) die("g_file_trash failed on " + to.string());
    g_object_unref(file);
  }
  const double ms = ms_since(t0);
  clear_system_trash(p);
  return ms;
}

void bench_trash(App& app, const Paths& p, int reps, int empty_reps) {
  if (p.s10k.empty()) return;
  const fs::path full = trash_template(app, p, kTrashBundles);
  const fs::path trash_dir = full / ".trash";

  app.open(full);
  auto run_list = [&] {
    const auto t0 = Clock::now();
    App::Reply a = app.call("list_trash", Json::object());
    const double ms = ms_since(t0);
    if (!a.ok || Json::parse(a.text).size() != static_cast<size_t>(kTrashBundles)) die("list_trash: " + a.text);
    return ms;
  };
  auto run_search = [&] {
    const auto t0 = Clock::now();
    App::Reply a = app.call("search_trash", Json{{"query", kNowhereWord}});
    const double ms = ms_since(t0);
    if (!a.ok || a.text != "[]") die("search_trash: " + a.text);
    return ms;
  };
  const std::vector<std::string> cat_argv = {"find", trash_dir.string(), "-name", "restore.json", "-exec", "cat",
                                             "{}", "+"};
  const std::vector<std::string> grep_argv = {"grep", "-r", "-l", "-i", "-F", kNowhereWord, trash_dir.string()};
  for (int i = 0; i < 2; ++i) {
    run_list();
    run_search();
    run_child(cat_argv);
    run_child(grep_argv);
  }
  std::vector<double> li, se, ca, gr;
  for (int i = 0; i < reps; ++i) {
    li.push_back(run_list());
    ca.push_back(run_child(cat_argv).ms);
    se.push_back(run_search());
    gr.push_back(run_child(grep_argv).ms);
  }
  g_rows.push_back({"list_trash 1000 bundles", median(li), "find restore.json -exec cat", median(ca), 0, reps,
                    "counts every trashed folder"});
  g_rows.push_back({"search_trash 1000 bundles", median(se), "grep -r -l -i -F", median(gr), 0, reps,
                    "no match: every memo read"});

  // Emptying, from a fresh copy each time.
  const fs::path run_dir = p.work / "trash-run";
  std::vector<std::pair<int, double>> growth;
  for (int bundles : {100, 300, kTrashBundles}) {
    const fs::path tmpl = bundles == kTrashBundles ? full : trash_template(app, p, bundles);
    std::vector<double> em, fl;
    for (int i = 0; i < empty_reps; ++i) {
      copy_tree(tmpl, run_dir);
      clear_system_trash(p);
      app.open(run_dir);
      const auto t0 = Clock::now();
      Json r = app.must("empty_trash", Json::object());
      em.push_back(ms_since(t0));
      if (r.value("emptied", 0) != bundles) die("empty_trash answered " + r.dump());
      fl.push_back(hand_off_floor(p, bundles));
    }
    g_rows.push_back({"empty_trash " + std::to_string(bundles) + " of 10k", median(em),
                      "rename+record+g_file_trash", median(fl), 0, empty_reps, "incl. one walk of every memo"});
    growth.emplace_back(bundles, median(em));
  }
  std::printf("\nemptying: cost of each added bundle (a linear emptying keeps it flat)\n");
  for (size_t i = 1; i < growth.size(); ++i) {
    const auto [n0, t0] = growth[i - 1];
    const auto [n1, t1] = growth[i];
    std::printf("  %4d -> %4d bundles: %8.2f ms -> %8.2f ms, %.3f ms per added bundle\n", n0, n1, t0, t1,
                (t1 - t0) / (n1 - n0));
  }
  std::printf("  per bundle overall: %.3f ms at %d, %.3f ms at %d\n", growth.front().second / growth.front().first,
              growth.front().first, growth.back().second / growth.back().first, growth.back().first);
}

// --- peak memory ------------------------------------------------------------------------

struct MemRow {
  std::string name;
  long kb = 0;
};

// The work of one memory measurement, run in a fresh process.
int child_main(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  const std::string& op = args[0];
  App app;
  if (op == "noop") return 0;
  if (args.size() < 2) return 2;
  const fs::path root = args[1];
  if (op == "scan_storage") return storage::scan_storage(*open_root(root), root, "", 1) ? 0 : 1;
  if (op == "open_storage") {
    app.open(root);
    return 0;
  }
  app.open(root);
  if (op == "load_tree") {
    App::Reply tree = app.call("load_tree", Json::object());
    return tree.ok && !tree.text.empty() ? 0 : 1;
  }
  if (op == "storage_stats") {
    app.must("storage_stats", Json::object());
    return 0;
  }
  if (op == "save_memo_content") {
    app.must("save_memo_content", Json{{"path", "회의록.md"}, {"lines", two_kb_lines(7)}});
    return 0;
  }
  if (op == "list_trash") return app.call("list_trash", Json::object()).ok ? 0 : 1;
  if (op == "search_trash") return app.call("search_trash", Json{{"query", kNowhereWord}}).ok ? 0 : 1;
  if (op == "empty_trash") return app.call("empty_trash", Json::object()).ok ? 0 : 1;
  return 2;
}

// Peak memory of one command through vellox-rss-probe; 0 when it failed.
long peak_rss_kb(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {VELLOX_RSS_PROBE};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start the probe");
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The probe's line is the last one; the command's own messages come first.
  const auto pos = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  long kb = 0;
  int code = -1;
  if (std::sscanf(out.c_str() + (pos == std::string::npos ? 0 : pos + 1), "%ld %d", &kb, &code) != 2 || code != 0)
    return 0;
  return kb;
}

void bench_memory(App& app, const Paths& p) {
  const std::string exe = self_exe();
  std::vector<MemRow> rows;
  auto measure = [&](const std::string& name, const std::vector<std::string>& argv) {
    rows.push_back({name, peak_rss_kb(argv)});
  };
  measure("process baseline (context only)", {exe, "--child", "noop"});
  if (app.has("save_memo_content") && fs::exists(p.work / "save-storage/회의록.md"))
    measure("save_memo_content 2 KB", {exe, "--child", "save_memo_content", (p.work / "save-storage").string()});
  for (const auto& [label, root] : {std::pair<std::string, fs::path>{"10k", p.s10k}, {"100k", p.s100k}}) {
    if (root.empty()) continue;
    if (app.has("load_tree")) measure("load_tree " + label, {exe, "--child", "load_tree", root.string()});
    measure("scan_storage " + label, {exe, "--child", "scan_storage", root.string()});
    measure("find -name '*.md' " + label, {"find", root.string(), "-name", "*.md"});
  }
  if (!p.s100k.empty()) {
    reset_storage_identity(p.work, p.s100k);
    measure("open_storage unmarked 100k", {exe, "--child", "open_storage", p.s100k.string()});
    if (app.has("storage_stats")) measure("storage_stats 100k", {exe, "--child", "storage_stats", p.s100k.string()});
    measure("find -type f -printf '%s' 100k", {"find", p.s100k.string(), "-type", "f", "-printf", "%s\\n"});
  }
  const fs::path full = p.work / ("trash-" + std::to_string(kTrashBundles));
  if (fs::exists(full / ".trash")) {
    measure("list_trash 1000 bundles", {exe, "--child", "list_trash", full.string()});
    measure("search_trash 1000 bundles", {exe, "--child", "search_trash", full.string()});
    copy_tree(full, p.work / "trash-run");
    clear_system_trash(p);
    measure("empty_trash 1000 of 10k", {exe, "--child", "empty_trash", (p.work / "trash-run").string()});
  }
  std::printf("\npeak memory: ru_maxrss (wait4) of a fresh child process per measurement\n");
  const long base = rows.empty() ? 0 : rows[0].kb;
  for (const auto& r : rows) {
    if (r.kb == 0) {
      std::printf("  %-36s   failed\n", r.name.c_str());
    } else if (r.name.rfind("find", 0) == 0 || &r == &rows[0]) {
      std::printf("  %-36s %8.1f MB\n", r.name.c_str(), r.kb / 1024.0);
    } else {
      std::printf("  %-36s %8.1f MB  (+%.1f MB over the baseline)\n", r.name.c_str(), r.kb / 1024.0,
                  (r.kb - base) / 1024.0);
      bench_rows::emit("peak memory, " + r.name, bench_rows::format("+%.1f MB", (r.kb - base) / 1024.0),
                       rows[0].name, bench_rows::format("%.1f MB", base / 1024.0), "-", "-", "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--child") return child_main({args.begin() + 1, args.end()});

  Paths p;
  int save_reps = 200, scan_reps = 11, open_reps = 21, empty_reps = 5, chain_levels = 1000;
  std::set<std::string> only;
  for (size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) die("missing value for " + args[i]);
      return args[++i];
    };
    if (args[i] == "--work") p.work = fs::absolute(value());
    else if (args[i] == "--storage-10k") p.s10k = fs::absolute(value());
    else if (args[i] == "--storage-100k") p.s100k = fs::absolute(value());
    else if (args[i] == "--save-reps") save_reps = std::stoi(value());
    else if (args[i] == "--scan-reps") scan_reps = std::stoi(value());
    else if (args[i] == "--open-reps") open_reps = std::stoi(value());
    else if (args[i] == "--empty-reps") empty_reps = std::stoi(value());
    else if (args[i] == "--chain-levels") chain_levels = std::stoi(value());
    else if (args[i] == "--only") {
      std::stringstream s(value());
      for (std::string item; std::getline(s, item, ',');) only.insert(item);
    } else die("unknown argument " + args[i]);
  }
  if (p.work.empty()) die("usage: vellox-bench --work DIR --storage-10k DIR --storage-100k DIR [--only LIST]");
  auto wanted = [&](const char* what) { return only.empty() || only.count(what); };

  fs::create_directories(p.work);
  point_user_dirs_at(p.work / "user");
  App app;

  if (wanted("save")) bench_save(app, p, save_reps);
  if (wanted("scan")) {
    if (!p.s10k.empty()) bench_scan(app, p.s10k, "10k", scan_reps * 2 + 1);
    if (!p.s100k.empty()) bench_scan(app, p.s100k, "100k", scan_reps);
    if (app.has("load_tree")) bench_deep_chain(app, p, chain_levels, scan_reps);
  }
  if (wanted("open") && !p.s100k.empty()) bench_open(app, p, p.s100k, "100k", open_reps);
  if (wanted("stats")) {
    if (!app.has("storage_stats"))
      g_rows.push_back({"storage_stats", 0, "(skipped: command not registered)", 0, 0, 0, ""});
    else {
      if (!p.s10k.empty()) bench_stats(app, p.s10k, "10k", scan_reps);
      if (!p.s100k.empty()) bench_stats(app, p.s100k, "100k", scan_reps);
    }
  }
  if (wanted("trash")) bench_trash(app, p, scan_reps, empty_reps);
  print_rows();
  if (wanted("memory")) bench_memory(app, p);
  return 0;
}
