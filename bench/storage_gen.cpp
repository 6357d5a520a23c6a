// vellox-storage-gen: writes a storage that looks like years of real notes,
// so that the benchmarks measure the shapes people actually have.
//
//   vellox-storage-gen <folder> <memo-count> [--seed N] [--shape AxBxC] [--marker]
//
// The same seed and count always give the same folders, names and bytes
// (the generator has its own random source and distributions, nothing from
// the standard library's unspecified ones). The folder must not exist or be
// empty. Without --marker the storage is left unmarked, as a folder of notes
// that was never opened by the app.
//
// What it writes:
// - a folder tree of up to three levels, by default 20 x 8 x 4 folders with
//   Korean and ASCII names; memos at every level, most on levels 2 and 3;
// - memo sizes spread like real notes: most 0.5-4 KB, some up to 32 KB, a
//   few up to 200 KB;
// - mixed Korean and ASCII text with headings, lists, task lists and image
//   lines that point into the storage's ".assets" folder;
// - CR LF line ends and a created-stamp line, as the app writes them; a few
//   percent of the memos come from other programs: UTF-16 (both byte orders,
//   with a byte-order mark), code page 949, UTF-8 with a byte-order mark,
//   bare LF line ends, no created stamp;
// - a handful of non-memo files and an ".assets" folder of images;
// - last-write times spread over the past three years.
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// --- a random source whose output is the same on every platform ----------

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed ^ 0x9E3779B97F4A7C15ull) {}
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // [0, n)
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  // [lo, hi]
  std::int64_t range(std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(below(hi - lo + 1)); }
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  bool chance(double p) { return unit() < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
  // Log-uniform in [lo, hi]: small sizes are as common per octave as large ones.
  std::size_t log_uniform(double lo, double hi) {
    return static_cast<std::size_t>(lo * std::pow(hi / lo, unit()));
  }

 private:
  std::uint64_t state_;
};

// Joins pieces by appending; GCC 12 warns falsely (-Wrestrict) about
// "literal" + std::string chains in optimised builds.
template <class... A>
std::string cat(const A&... parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}

// --- words ------------------------------------------------------------------

const std::vector<std::string> kKoreanWords = {
    "회의",   "메모",   "오늘",     "내일",   "프로젝트", "일정",   "확인",   "정리",   "자료",   "보고서",
    "검토",   "계획",   "목표",     "아이디어", "생각",   "기록",   "책",     "독서",   "영화",   "여행",
    "준비물", "장보기", "우유",     "사과",   "커피",   "점심",   "저녁",   "운동",   "산책",   "건강",
    "병원",   "약속",   "친구",     "가족",   "부모님", "생일",   "선물",   "예산",   "지출",   "수입",
    "세금",   "계약",   "서류",     "제출",   "마감",   "변경",   "요청",   "답변",   "문의",   "고객",
    "팀",     "발표",   "자료조사", "설계",   "구현",   "테스트", "배포",   "버그",   "수정",   "개선",
    "사용자", "화면",   "버튼",     "저장",   "불러오기", "검색", "폴더",   "파일",   "이미지", "사진",
    "강의",   "수업",   "과제",     "시험",   "복습",   "단어",   "문법",   "번역",   "요약",   "결론",
    "그리고", "하지만", "그래서",   "다음",   "먼저",   "마지막", "중요한", "새로운", "간단한", "자세한"};
const std::vector<std::string> kKoreanEndings = {"했다.", "한다.", "하기.", "필요함.", "완료.", "예정.",
                                                 "확인할 것.", "이다.", "있음.", "없음."};
const std::vector<std::string> kAsciiWords = {
    "API",    "release", "v2.3",  "TODO",   "meeting", "draft",  "notes",    "review", "deadline", "Q3",
    "budget", "design",  "https://example.com/docs", "PR #1024", "CPU", "SQL", "backup", "OK",  "email",
    "Slack",  "Zoom",    "PDF",   "Excel",  "2024",    "09:30",  "index.ts", "build",  "deploy",   "fix"};
const std::vector<std::string> kTitleHeads = {
    "주간 회의록", "독서 노트",  "여행 계획",    "장보기 목록", "아이디어",    "할 일",      "일기",
    "업무 메모",   "강의 정리",  "레시피",       "운동 기록",   "프로젝트 노트", "Meeting notes", "Reading list",
    "Weekly plan", "Ideas",      "Bug report",   "회고",        "자료 조사",   "선물 목록"};
const std::vector<std::string> kFolderWords = {
    "업무",   "개인",   "프로젝트", "회의록", "독서",   "여행",    "일기",    "공부",   "레시피", "건강",
    "재정",   "가족",   "아이디어", "보관함", "Work",   "Archive", "Personal", "Ideas", "Reading", "Travel",
    "자료",   "강의",   "운동",     "영화",   "음악",   "취미",    "쇼핑",    "집",     "차량",   "Projects"};

// --- text ---------------------------------------------------------------------

std::string sentence(Rng& rng) {
  std::string s;
  const int words = static_cast<int>(rng.range(4, 14));
  for (int i = 0; i < words; ++i) {
    if (!s.empty()) s += ' ';
    s += rng.chance(0.8) ? rng.pick(kKoreanWords) : rng.pick(kAsciiWords);
  }
  s += ' ';
  s += rng.pick(kKoreanEndings);
  return s;
}

std::string title_text(Rng& rng, std::uint64_t serial) {
  std::string t = rng.pick(kTitleHeads);
  if (rng.chance(0.6)) t += cat(" ", rng.pick(kKoreanWords));
  // A number keeps most titles apart without making all of them unique.
  t += cat(" ", std::to_string(serial % 997));
  return t;
}

struct Asset {
  std::string name;
};

// Lines of a memo of roughly target bytes, the title line first.
std::vector<std::string> memo_lines(Rng& rng, const std::string& title, std::size_t target, int depth,
                                    const std::vector<Asset>& assets) {
  std::vector<std::string> lines;
  lines.push_back(cat(rng.chance(0.85) ? "# " : "", title));
  lines.push_back("");
  std::size_t size = lines[0].size() + 4;
  std::string up;
  for (int i = 0; i < depth; ++i) up += "../";
  const bool with_images = !assets.empty() && rng.chance(0.2);
  while (size < target) {
    std::string line;
    const std::uint64_t kind = rng.below(100);
    if (kind < 8) {
      line = cat("## ", rng.pick(kKoreanWords), " ", rng.pick(kKoreanWords));
    } else if (kind < 30) {
      line = cat("- ", sentence(rng));
    } else if (kind < 38) {
      line = cat(std::to_string(rng.range(1, 9)), ". ", sentence(rng));
    } else if (kind < 43) {
      line = cat(rng.chance(0.5) ? "- [x] " : "- [ ] ", sentence(rng));
    } else if (kind < 46 && with_images) {
      line = cat("![", rng.pick(kKoreanWords), "](", up, ".assets/", rng.pick(assets).name, ")");
    } else if (kind < 55) {
      line = "";
    } else {
      line = sentence(rng);
      const int more = static_cast<int>(rng.range(0, 4));
      for (int i = 0; i < more; ++i) line += cat(" ", sentence(rng));
    }
    size += line.size() + 2;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string two(int v) { return v < 10 ? cat("0", std::to_string(v)) : std::to_string(v); }

// A plausible local stamp within the past three years.
std::string stamp_text(Rng& rng, bool with_time) {
  const int year = static_cast<int>(rng.range(2022, 2024));
  std::string s = cat(std::to_string(year), "-", two(static_cast<int>(rng.range(1, 12))), "-",
                      two(static_cast<int>(rng.range(1, 28))));
  if (with_time)
    s += cat(" ", two(static_cast<int>(rng.range(0, 23))), ":", two(static_cast<int>(rng.range(0, 59))));
  return s;
}

// --- encodings ------------------------------------------------------------------

enum class Encoding { Utf8, Utf8Bom, Utf16Le, Utf16Be, Cp949 };

std::string to_utf16(const std::string& utf8, bool big_endian) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  std::string out = big_endian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
  out.reserve(2 + 2 * static_cast<std::size_t>(u.length()));
  for (int32_t i = 0; i < u.length(); ++i) {
    const char16_t c = u.charAt(i);
    const char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    if (big_endian) {
      out += hi;
      out += lo;
    } else {
      out += lo;
      out += hi;
    }
  }
  return out;
}

class Cp949Encoder {
 public:
  Cp949Encoder() {
    UErrorCode status = U_ZERO_ERROR;
    conv_ = ucnv_open("windows-949-2000", &status);
    if (U_FAILURE(status)) {
      std::fprintf(stderr, "ICU has no converter windows-949-2000: %s\n", u_errorName(status));
      std::exit(2);
    }
    // Refuse rather than substitute: a substituted character would make a
    // file that the app reads differently from what was meant.
    ucnv_setFromUCallBack(conv_, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  }
  ~Cp949Encoder() { ucnv_close(conv_); }
  Cp949Encoder(const Cp949Encoder&) = delete;
  Cp949Encoder& operator=(const Cp949Encoder&) = delete;

  std::string encode(const std::string& utf8) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    ucnv_reset(conv_);
    std::string out(static_cast<std::size_t>(u.length()) * 2 + 16, '\0');
    const int32_t n = ucnv_fromUChars(conv_, out.data(), static_cast<int32_t>(out.size()), u.getBuffer(),
                                      u.length(), &status);
    if (U_FAILURE(status)) {
      std::fprintf(stderr, "text not encodable in code page 949: %s\n", u_errorName(status));
      std::exit(2);
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  UConverter* conv_ = nullptr;
};

// --- the storage ------------------------------------------------------------------

struct Folder {
  std::string rel;  // storage-relative, '/' separated; empty for the root
  int depth = 0;    // 0 for the root
  std::set<std::string> taken;  // lower-cased ASCII-insensitive names in use
};

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A free name: the stem itself, else "stem (2)", "stem (3)", ...
std::string take_free(Folder& f, const std::string& stem, const std::string& ext) {
  std::string name = stem + ext;
  for (int n = 2; f.taken.count(ascii_lower(name)); ++n) name = cat(stem, " (", std::to_string(n), ")", ext);
  f.taken.insert(ascii_lower(name));
  return name;
}

struct Options {
  fs::path out;
  std::uint64_t memos = 0;
  std::uint64_t seed = 1;
  int shape[3] = {20, 8, 4};
  bool marker = false;
};

[[noreturn]] void usage() {
  std::fputs("usage: vellox-storage-gen <folder> <memo-count> [--seed N] [--shape AxBxC] [--marker]\n", stderr);
  std::exit(2);
}

bool parse_u64(const char* s, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || !end || *end || end == s) return false;
  out = v;
  return true;
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) {
      if (!parse_u64(argv[++i], o.seed)) usage();
    } else if (a == "--shape" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%dx%d", &o.shape[0], &o.shape[1], &o.shape[2]) != 3) usage();
      for (int s : o.shape)
        if (s < 0 || s > 1000) usage();
    } else if (a == "--marker") {
      o.marker = true;
    } else if (!a.empty() && a[0] == '-') {
      usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2 || !parse_u64(positional[1].c_str(), o.memos)) usage();
  o.out = positional[0];
  return o;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  std::error_code ec;
  if (fs::exists(opt.out, ec) && !fs::is_empty(opt.out, ec)) {
    std::fprintf(stderr, "%s exists and is not empty\n", opt.out.c_str());
    return 1;
  }
  fs::create_directories(opt.out);
  const fs::path root = fs::absolute(opt.out);
  Rng rng(opt.seed);
  Cp949Encoder cp949;

  // Folders, level by level.
  std::vector<Folder> folders;
  folders.push_back(Folder{"", 0, {}});
  std::vector<std::size_t> level_of[4];
  level_of[0].push_back(0);
  for (int level = 1; level <= 3; ++level) {
    for (std::size_t parent_index : level_of[level - 1]) {
      for (int i = 0; i < opt.shape[level - 1]; ++i) {
        Folder& parent = folders[parent_index];
        std::string stem = rng.pick(kFolderWords);
        if (rng.chance(0.3)) stem += cat(" ", std::to_string(2019 + rng.below(6)));
        const std::string name = take_free(parent, stem, "");
        Folder child{parent.rel.empty() ? name : cat(parent.rel, "/", name), level, {}};
        fs::create_directory(root / child.rel);
        folders.push_back(std::move(child));
        level_of[level].push_back(folders.size() - 1);
      }
    }
  }

  // Images: about one per fifty memos.
  std::vector<Asset> assets;
  fs::create_directory(root / ".assets");
  const std::uint64_t image_count = std::max<std::uint64_t>(3, opt.memos / 50);
  std::uint64_t image_bytes = 0;
  for (std::uint64_t i = 0; i < image_count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "img_%08llx.png", static_cast<unsigned long long>(rng.next() & 0xFFFFFFFFull));
    std::string bytes = "\x89PNG\r\n\x1a\n";
    const std::size_t size = rng.log_uniform(1024, 64 * 1024);
    while (bytes.size() < size) bytes += static_cast<char>(rng.next() & 0xFF);
    write_file(root / ".assets" / name, bytes);
    image_bytes += bytes.size();
    assets.push_back({name});
  }

  // Memos.
  const auto now = std::chrono::file_clock::now();
  std::map<std::string, std::uint64_t> by_encoding;
  std::uint64_t memo_bytes = 0, others = 0;
  for (std::uint64_t m = 0; m < opt.memos; ++m) {
    // Where: a few at the root, most on levels 2 and 3 (when they exist).
    const std::uint64_t r = rng.below(100);
    int level = r < 5 ? 0 : r < 30 ? 1 : r < 70 ? 2 : 3;
    while (level > 0 && level_of[level].empty()) --level;
    Folder& folder = folders[rng.pick(level_of[level])];

    std::size_t target;
    const std::uint64_t sz = rng.below(1000);
    if (sz < 920) target = rng.log_uniform(512, 4096);
    else if (sz < 990) target = rng.log_uniform(4096, 32 * 1024);
    else target = rng.log_uniform(32 * 1024, 200 * 1024);

    const std::string title = title_text(rng, m);
    const std::vector<std::string> lines = memo_lines(rng, title, target, folder.depth, assets);

    // Who wrote it: the app (UTF-8, CR LF, created stamp) or another program.
    Encoding enc = Encoding::Utf8;
    const std::uint64_t e = rng.below(1000);
    if (e < 20) enc = Encoding::Utf16Le;
    else if (e < 25) enc = Encoding::Utf16Be;
    else if (e < 50) enc = Encoding::Cp949;
    else if (e < 60) enc = Encoding::Utf8Bom;
    const bool from_app = enc == Encoding::Utf8;
    const bool crlf = from_app || rng.chance(0.7);
    const bool stamped = from_app ? rng.chance(0.97) : rng.chance(0.3);

    std::string text;
    text.reserve(target + 64);
    const char* eol = crlf ? "\r\n" : "\n";
    for (const auto& line : lines) {
      text += line;
      text += eol;
    }
    if (stamped) {
      text += cat("<!-- vellox created: ", stamp_text(rng, rng.chance(0.9)), " -->");
      text += eol;
    }

    std::string bytes;
    switch (enc) {
      case Encoding::Utf8: bytes = std::move(text); by_encoding["utf-8"]++; break;
      case Encoding::Utf8Bom: bytes = cat("\xEF\xBB\xBF", text); by_encoding["utf-8 bom"]++; break;
      case Encoding::Utf16Le: bytes = to_utf16(text, false); by_encoding["utf-16le"]++; break;
      case Encoding::Utf16Be: bytes = to_utf16(text, true); by_encoding["utf-16be"]++; break;
      case Encoding::Cp949: bytes = cp949.encode(text); by_encoding["cp949"]++; break;
    }

    std::string stem = title;
    std::replace(stem.begin(), stem.end(), '/', '_');
    const std::string name = take_free(folder, stem, rng.chance(0.01) ? ".MD" : ".md");
    const fs::path path = root / (folder.rel.empty() ? name : cat(folder.rel, "/", name));
    write_file(path, bytes);
    memo_bytes += bytes.size();
    // Last-write times over the past three years.
    fs::last_write_time(path, now - std::chrono::seconds(rng.below(3ull * 365 * 24 * 3600)), ec);

    // Now and then something that is not a memo.
    if (rng.chance(0.005)) {
      const std::string other = take_free(folder, cat("첨부 ", std::to_string(m)), rng.chance(0.5) ? ".txt" : ".pdf");
      write_file(root / (folder.rel.empty() ? other : cat(folder.rel, "/", other)), sentence(rng));
      ++others;
    }
  }

  if (opt.marker) {
    char id[33];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(rng.next()),
                  static_cast<unsigned long long>(rng.next()));
    write_file(root / ".vellox-storage", cat("{\n  \"storageId\": \"", id, "\",\n  \"formatVersion\": 1\n}"));
  }

  std::printf("storage %s\n  memos %llu (%.1f MB), folders %zu, images %llu (%.1f MB), other files %llu\n",
              root.c_str(), static_cast<unsigned long long>(opt.memos), memo_bytes / 1048576.0, folders.size() - 1,
              static_cast<unsigned long long>(image_count), image_bytes / 1048576.0,
              static_cast<unsigned long long>(others));
  std::printf("  encodings:");
  for (const auto& [k, v] : by_encoding) std::printf(" %s %llu", k.c_str(), static_cast<unsigned long long>(v));
  std::printf("\n");
  return 0;
}
