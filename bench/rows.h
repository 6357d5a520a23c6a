// The benchmarks' rows for bench/run.sh's one table: each driver appends its
// rows, one a line with tab-separated fields (measurement, median, baseline,
// baseline median, ratio, target, met/MISSED), to the file that BENCH_ROWS
// names, and prints its own table as before.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench_rows {

__attribute__((format(printf, 1, 2))) inline std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// A tab or a line break inside a field would split the row.
inline std::string field(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

inline void emit(const std::string& measurement, const std::string& median, const std::string& baseline,
                 const std::string& baseline_median, const std::string& ratio, const std::string& target,
                 const std::string& verdict) {
  const char* path = std::getenv("BENCH_ROWS");
  if (path == nullptr || *path == '\0') return;
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", field(measurement).c_str(), field(median).c_str(),
               field(baseline).c_str(), field(baseline_median).c_str(), field(ratio).c_str(), field(target).c_str(),
               field(verdict).c_str());
  std::fclose(f);
}

}  // namespace bench_rows
