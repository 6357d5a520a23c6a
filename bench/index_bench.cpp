// vellox-index-bench: the search index and the storage watch against the
// least the machine must do for the same job, measured in the same run.
//
//   vellox-index-bench --work DIR --storage-10k DIR --storage-100k DIR [--reps N]
//
//   build     the index of a storage built from nothing (every memo read),
//             against `find <root> -name '*.md' -exec cat {} +`; and from its
//             cache file (only the scan, no memo read), against reading the
//             cache file once (`cat index.json`);
//   search    search_memos through the dispatcher for 50 queries (Korean and
//             ASCII, rare and common words), each the median of three runs;
//             median and 95th percentile of the queries, against
//             `rg -F -i -l <query> <root>` timed alike; the slowest queries
//             with their hits and answer sizes;
//   memory    the index's own memory (bytes the allocator holds for it) and
//             the peak resident memory of a fresh process that loads it,
//             against the storage's memo text;
//   event     from a write by another program to "vellox://storage-changed",
//             against the batching's quiet time (the floor of the design);
//   removal   every memo of a watched copy of the 100k storage removed by
//             another program (rm -rf), from the end of the removal until
//             the index holds what the disk holds and a search has answered
//             from it, against the rm itself.
//
// Targets: search p95 at most 20 ms (10k) and 200 ms (100k); the build from
// the cache at most 0.15 s and 1.5 s; the index at most 1.5 times the text
// plus 300 bytes per memo; the removal at most 2 s. The user folders point
// into --work.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "index/memo_index.h"
#include "index/search_index.h"
#include "platform/root_folder.h"
#include "watcher/storage_watch.h"
#include "rows.h"

extern char** environ;

namespace {

using namespace vellox;
namespace fs = std::filesystem;
using bench::Clock;
using bench::die;
using bench::median;
using bench::ms_since;
using bench::percentile;
using bench::point_user_dirs_at;
using bench::self_exe;

// Runs argv with its output on /dev/null; the milliseconds it took.
double run_child(const std::vector<std::string>& argv, int* exit_code = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms = ms_since(t0);
  posix_spawn_file_actions_destroy(&actions);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ms;
}

// Runs argv and answers what it printed on both outputs.
std::string output_of(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// --- the app, as a page reaches it ---------------------------------------------------

// The search index and the storage watch of the app.
class App : public bench::App {
 public:
  index::SearchIndex& index() { return *context().state().try_get<index::SearchIndex>(); }
  void stop_watch() {
    auto watch = context().state().try_get<watcher::StorageWatch>();
    if (watch) watcher::take_active_watch(*watch).reset();
  }
};

// --- the table ---------------------------------------------------------------------

struct Row {
  std::string name;
  double value_ms = 0;
  std::string baseline;
  double baseline_ms = 0;
  double target_ms = 0;  // 0: none
  std::string note;
};
std::vector<Row> g_rows;

void print_rows() {
  std::printf("\n%-30s %11s   %-34s %11s %8s  %s\n", "measurement", "value", "baseline", "value", "ratio", "target");
  for (const Row& r : g_rows) {
    const double ratio = r.baseline_ms > 0 ? r.value_ms / r.baseline_ms : 0;
    std::string target = "-";
    if (r.target_ms > 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "<= %.0f ms %s", r.target_ms, r.value_ms <= r.target_ms ? "met" : "MISSED");
      target = buf;
    }
    std::printf("%-30s %8.2f ms   %-34s %8.2f ms %7.2fx  %s%s%s\n", r.name.c_str(), r.value_ms, r.baseline.c_str(),
                r.baseline_ms, ratio, target.c_str(), r.note.empty() ? "" : "  ", r.note.c_str());
    bench_rows::emit(r.note.empty() ? r.name : r.name + " (" + r.note + ")", bench_rows::format("%.2f ms", r.value_ms),
                     r.baseline, bench_rows::format("%.2f ms", r.baseline_ms), bench_rows::format("%.2fx", ratio),
                     r.target_ms > 0 ? bench_rows::format("<= %.0f ms", r.target_ms) : "-",
                     r.target_ms > 0 ? (r.value_ms <= r.target_ms ? "met" : "MISSED") : "");
  }
}

// --- the storages --------------------------------------------------------------------

struct StorageText {
  std::size_t memos = 0;
  std::uint64_t bytes = 0;  // the memo files' sizes
};

StorageText memo_text(const fs::path& root) {
  StorageText t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && name.size() > 3 && name.substr(name.size() - 3) == ".md") {
      ++t.memos;
      t.bytes += it->file_size();
    }
  }
  return t;
}

// --- build ---------------------------------------------------------------------------

// The storage folder, opened once as the app opens the storage it connects:
// the index reads beneath it.
std::shared_ptr<const platform::RootFolder> open_root(const fs::path& root) {
  auto folder = platform::RootFolder::open(root);
  if (!folder) die("cannot open the storage folder " + root.string());
  return std::move(folder).value();
}

// A load as the loading thread does it, on this thread.
double timed_load(const fs::path& root, const std::optional<fs::path>& cache) {
  index::SearchIndex idx;
  auto generation = index::reset_index(idx, open_root(root), root, cache);
  const auto t0 = Clock::now();
  if (!index::load_index(idx, root, cache, *generation)) die("the index did not load " + root.string());
  return ms_since(t0);
}

void bench_build(const fs::path& root, const std::string& label, int reps, double cache_target_ms) {
  const fs::path cache = fs::path(getenv("XDG_CACHE_HOME")) / ("bench-" + label) / "index.json";
  fs::remove(cache);
  const std::vector<std::string> cat_all = {"find", root.string(), "-name", "*.md", "-exec", "cat", "{}", "+"};
  const std::vector<std::string> cat_cache = {"cat", cache.string()};
  timed_load(root, cache);  // writes the cache; warms the page cache
  run_child(cat_all);
  std::vector<double> scratch, scratch_floor, cached, cached_floor;
  for (int i = 0; i < reps; ++i) {
    scratch.push_back(timed_load(root, std::nullopt));
    scratch_floor.push_back(run_child(cat_all));
    cached.push_back(timed_load(root, cache));
    cached_floor.push_back(run_child(cat_cache));
  }
  char note[96];
  std::snprintf(note, sizeof note, "cache file %.1f MB", static_cast<double>(fs::file_size(cache)) / 1e6);
  g_rows.push_back({"index from nothing " + label, median(scratch), "find -name '*.md' -exec cat", median(scratch_floor), 0,
                    "every memo read and decoded"});
  g_rows.push_back({"index from cache " + label, median(cached), "cat index.json", median(cached_floor),
                    cache_target_ms, note});
}

// --- search --------------------------------------------------------------------------

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {
      // Korean, common
      "회의", "메모", "프로젝트", "확인", "정리", "그리고", "테스트", "사용자", "검색", "다음",
      // ASCII, common
      "API", "release", "TODO", "meeting", "draft", "review", "budget", "deploy", "fix", "email",
      // Korean, rare or absent
      "자료조사 완료", "부모님 생일 선물", "없는 낱말", "회의록 996", "세금 계약 서류", "점심 커피 산책",
      "번역 문법 단어", "가나다라마바사", "독서 노트 17", "마감 예정.",
      // ASCII, rare or absent
      "PR #1024 deploy", "Zoom Slack", "index.ts build", "zzqxj", "Q3 budget review", "Weekly plan 512",
      "Bug report 42", "09:30 meeting", "Excel PDF", "notfoundword",
      // mixed
      "v2.3", "2024", "09:30", "https://example.com/docs", "CPU", "SQL", "OK", "Reading list", "운동 기록", "레시피",
  };
  return q;
}

void bench_search(App& app, const fs::path& root, const std::string& label, double target_ms) {
  app.open(root);
  // The first search loads the index (and waits for it).
  app.must("search_memos", Json{{"query", "warm"}});
  std::vector<double> ours, rg;
  std::vector<std::pair<double, std::string>> slowest;
  const std::vector<std::string> rg_argv = {"rg", "-F", "-i", "-l", "--", "", root.string()};
  for (const auto& query : queries()) {
    // Each side once to warm up, then the median of three timed runs: the
    // machine may be shared, and one late thread would decide a query.
    app.must("search_memos", Json{{"query", query}});
    std::vector<double> runs;
    App::Reply reply;
    for (int k = 0; k < 3; ++k) {
      const auto t0 = Clock::now();
      reply = app.must("search_memos", Json{{"query", query}});
      runs.push_back(ms_since(t0));
    }
    ours.push_back(median(runs));
    std::size_t hits = 0;
    for (std::size_t at = reply.text.find("{\"path\":"); at != std::string::npos; at = reply.text.find("{\"path\":", at + 1))
      ++hits;
    char line[160];
    std::snprintf(line, sizeof line, "%8.2f ms  %6zu hits  %6.1f MB answer  %s", ours.back(), hits,
                  static_cast<double>(reply.text.size()) / 1e6, query.c_str());
    slowest.emplace_back(ours.back(), line);
    auto argv = rg_argv;
    argv[5] = query;
    int code = 0;
    run_child(argv, &code);
    if (code > 1) die("rg failed for " + query);
    rg.push_back(median({run_child(argv), run_child(argv), run_child(argv)}));
  }
  std::sort(slowest.rbegin(), slowest.rend());
  std::printf("slowest queries %s:\n", label.c_str());
  for (std::size_t i = 0; i < std::min<std::size_t>(5, slowest.size()); ++i) std::printf("  %s\n", slowest[i].second.c_str());
  g_rows.push_back({"search_memos median " + label, median(ours), "rg -F -i -l median", median(rg), 0,
                    std::to_string(queries().size()) + " queries"});
  g_rows.push_back({"search_memos p95 " + label, percentile(ours, 0.95), "rg -F -i -l p95", percentile(rg, 0.95),
                    target_ms, ""});
  app.stop_watch();
}

// --- memory --------------------------------------------------------------------------

// In a fresh process (started by vellox-rss-probe, which reports its peak
// resident size): loads the index of root (from the cache when given) and
// prints the allocator's bytes held for it.
int child_memory(const fs::path& root, const std::optional<fs::path>& cache, bool write_cache) {
  // Writing the cache: a load with no cache file to read, which then saves
  // one, as the first start of a storage does.
  if (write_cache && cache) fs::remove(*cache);
  auto folder = open_root(root);
  const std::size_t before = mallinfo2().uordblks;
  index::SearchIndex idx;
  auto generation = index::reset_index(idx, std::move(folder), root, cache);
  if (!index::load_index(idx, root, cache, *generation)) return 1;
  const std::size_t after = mallinfo2().uordblks;
  std::printf("%zu\n", after - before);
  std::fflush(stdout);
  return 0;
}

void bench_memory(const fs::path& root, const std::string& label) {
  const fs::path cache = fs::path(getenv("XDG_CACHE_HOME")) / ("bench-" + label) / "index.json";
  const StorageText text = memo_text(root);
  const double allowed = 1.5 * static_cast<double>(text.bytes) + 300.0 * static_cast<double>(text.memos);
  const fs::path written = cache.parent_path() / "written" / "index.json";
  enum Way { NoCache, FromCache, WritingCache };
  for (Way way : {NoCache, FromCache, WritingCache}) {
    const bool from_cache = way == FromCache;
    std::vector<std::string> argv = {VELLOX_RSS_PROBE, self_exe(), "--child-memory", root.string()};
    if (way == FromCache) argv.push_back(cache.string());
    if (way == WritingCache) {
      argv.push_back(written.string());
      argv.push_back("--write");
    }
    std::size_t held = 0;
    long rss_kb = 0;
    int code = -1;
    const std::string out = output_of(argv);
    if (std::sscanf(out.c_str(), "%zu\n%ld %d", &held, &rss_kb, &code) != 3 || code != 0)
      die("the memory child failed: " + out);
    std::printf("  index of %-5s %-12s held %7.1f MB = %.2fx the memo text (%.1f MB, %zu memos); allowed %.1f MB %s;"
                " peak resident %.1f MB\n",
                label.c_str(), way == WritingCache ? "(cache saved)" : from_cache ? "(from cache)" : "(no cache)", static_cast<double>(held) / 1e6,
                static_cast<double>(held) / static_cast<double>(text.bytes), static_cast<double>(text.bytes) / 1e6,
                text.memos, allowed / 1e6, static_cast<double>(held) <= allowed ? "met" : "MISSED",
                static_cast<double>(rss_kb) / 1024.0);
    bench_rows::emit("index memory, " + label + (way == WritingCache ? " (cache saved)" : from_cache ? " (from cache)" : " (no cache)"),
                     bench_rows::format("%.1f MB", static_cast<double>(held) / 1e6), "the memo text",
                     bench_rows::format("%.1f MB", static_cast<double>(text.bytes) / 1e6),
                     bench_rows::format("%.2fx", static_cast<double>(held) / static_cast<double>(text.bytes)),
                     bench_rows::format("<= 1.5x + 300 B a memo (%.1f MB)", allowed / 1e6),
                     static_cast<double>(held) <= allowed ? "met" : "MISSED");
  }
  fs::remove_all(written.parent_path());
}

// --- the outside write to the event ---------------------------------------------------------

void bench_event(App& app, const fs::path& root, int reps) {
  app.open(root);
  std::vector<std::pair<std::string, Clock::time_point>> seen;
  app.host().set_event_listener([&](const RecordedEvent& e) {
    if (e.name != "vellox://storage-changed") return;
    for (const auto& c : e.payload["changes"])
      if (c.contains("path")) seen.emplace_back(c["path"].get<std::string>(), Clock::now());
  });
  app.must("watch_storage", Json::object());
  app.host().run_until([&] { return app.index().current && !app.index().current->loading(); },
                       std::chrono::minutes(5));
  std::vector<double> latency;
  for (int i = 0; i < reps; ++i) {
    const std::string name = "zz-bench-event-" + std::to_string(i) + ".md";
    const auto t0 = Clock::now();
    std::ofstream(root / name, std::ios::binary) << "# bench\r\n";
    if (!app.host().run_until(
            [&] { return std::any_of(seen.begin(), seen.end(), [&](const auto& s) { return s.first == name; }); },
            std::chrono::seconds(30)))
      die("no event for " + name);
    for (const auto& [path, at] : seen)
      if (path == name) latency.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    fs::remove(root / name);
    app.host().run_until([&] { return false; }, std::chrono::milliseconds(400));  // the removal's batch
  }
  app.stop_watch();
  app.host().set_event_listener(nullptr);
  g_rows.push_back({"outside write to event", median(latency), "batch quiet time", 300.0, 0,
                    "median of " + std::to_string(reps) + " writes"});
}

// --- many memos removed by another program ---------------------------------------------

// The memos the index holds for the storage it serves; none while it loads.
std::optional<std::size_t> indexed_memos(index::SearchIndex& idx) {
  std::lock_guard lock(idx.mutex);
  if (!idx.current || idx.current->loading() || !idx.current->entries()) return std::nullopt;
  return idx.current->entries()->size();
}

void bench_removal(App& app, const fs::path& source, const fs::path& work) {
  // A copy of the storage's visible entries made of hard links: made in
  // seconds, and what is removed from it stays in the source. Without the
  // source's marker it is a storage of its own, with a cache of its own.
  const fs::path copy = work / "removal-100k";
  fs::remove_all(copy);
  fs::create_directories(copy);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(source))
    if (e.path().filename().string().front() != '.') entries.push_back(e.path().filename().string());
  std::vector<std::string> link_copy = {"cp", "-al", "--"};
  for (const auto& name : entries) link_copy.push_back((source / name).string());
  link_copy.push_back(copy.string());
  int code = 0;
  run_child(link_copy, &code);
  if (code != 0) die("cannot copy " + source.string());

  app.open(copy);
  app.must("watch_storage", Json::object());
  if (!app.host().run_until([&] { return indexed_memos(app.index()).has_value(); }, std::chrono::minutes(5)))
    die("the index of the copy did not load");
  const std::size_t memos = *indexed_memos(app.index());
  if (memos == 0) die("the index of the copy holds no memo");

  std::vector<std::string> remove = {"rm", "-rf", "--"};
  for (const auto& name : entries) remove.push_back((copy / name).string());
  const double rm_ms = run_child(remove, &code);
  if (code != 0) die("rm failed in " + copy.string());
  const auto t0 = Clock::now();
  // A search right away, as the user makes one: it waits for whatever
  // holds the index.
  app.must("search_memos", Json{{"query", "메모"}});
  const double first_search_ms = ms_since(t0);
  if (!app.host().run_until([&] { return indexed_memos(app.index()) == std::size_t{0}; }, std::chrono::minutes(10)))
    die("the index still holds removed memos after 10 minutes");
  const auto reply = app.must("search_memos", Json{{"query", "메모"}});
  const double done_ms = ms_since(t0);
  if (reply.text.find("{\"path\":") != std::string::npos) die("a search still finds removed memos");
  app.stop_watch();
  fs::remove_all(copy);
  g_rows.push_back({"outside removal of " + std::to_string(memos / 1000) + "k memos", done_ms, "rm -rf itself", rm_ms,
                    2000, bench_rows::format("first search answered in %.0f ms", first_search_ms)});
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--child-memory")
    return child_memory(args[1], args.size() > 2 ? std::optional<fs::path>(args[2]) : std::nullopt,
                        args.size() > 3 && args[3] == "--write");

  fs::path work, s10k, s100k;
  int reps = 5;
  std::set<std::string> only;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) die("missing value for " + args[i]);
      return args[++i];
    };
    if (args[i] == "--work") work = fs::absolute(value());
    else if (args[i] == "--storage-10k") s10k = fs::absolute(value());
    else if (args[i] == "--storage-100k") s100k = fs::absolute(value());
    else if (args[i] == "--reps") reps = std::stoi(value());
    else if (args[i] == "--only") {
      std::stringstream s(value());
      for (std::string item; std::getline(s, item, ',');) only.insert(item);
    } else die("unknown argument " + args[i]);
  }
  if (work.empty() || s10k.empty() || s100k.empty())
    die("usage: vellox-index-bench --work DIR --storage-10k DIR --storage-100k DIR [--reps N] [--only LIST]");
  auto wanted = [&](const char* what) { return only.empty() || only.count(what); };
  fs::create_directories(work);
  point_user_dirs_at(work / "index-user");

  if (wanted("build")) {
    bench_build(s10k, "10k", reps * 2 + 1, 150);
    bench_build(s100k, "100k", reps, 1500);
  }
  App app;
  if (wanted("search")) {
    bench_search(app, s10k, "10k", 20);
    bench_search(app, s100k, "100k", 200);
  }
  if (wanted("event")) bench_event(app, s10k, 11);
  if (wanted("removal")) bench_removal(app, s100k, work);
  print_rows();
  if (wanted("memory")) {
    if (!wanted("build")) {
      timed_load(s10k, fs::path(getenv("XDG_CACHE_HOME")) / "bench-10k" / "index.json");
      timed_load(s100k, fs::path(getenv("XDG_CACHE_HOME")) / "bench-100k" / "index.json");
    }
    std::printf("\nindex memory: the allocator's bytes held for the loaded index, in a fresh process\n");
    bench_memory(s10k, "10k");
    bench_memory(s100k, "100k");
  }
  return 0;
}
