#include "sticky/store.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "autostart/autostart.h"
#include "dispatch/json_read.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/config.h"
#include "storage/marker.h"
#include "storage/path_guard.h"
#include "text/unicode.h"

namespace vellox::sticky {

namespace fs = std::filesystem;

namespace {

constexpr auto kQuietStep = std::chrono::milliseconds(500);

void report_save_failure(const std::string& text) {
  std::fprintf(stderr, "[스티커] 목록을 저장하지 못했습니다: %s\n", text.c_str());
}

// The id in double quotes, quotes and backslashes escaped, as the refusal
// shows it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : sanitize_utf8(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool is_valid_sticky_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool ends_with_md(std::string_view lowered) {
  return lowered.size() >= 3 && lowered.substr(lowered.size() - 3) == ".md";
}

std::optional<std::int32_t> read_i32(const storage::JsonNode& node) {
  using T = storage::JsonNode::Type;
  if (node.type == T::Int) {
    if (node.integer < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    return static_cast<std::int32_t>(node.integer);
  }
  if (node.type == T::UInt) {
    if (node.uinteger > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(node.uinteger);
  }
  return std::nullopt;
}

std::optional<double> read_number(const storage::JsonNode& node) {
  using T = storage::JsonNode::Type;
  switch (node.type) {
    case T::Int: return static_cast<double>(node.integer);
    case T::UInt: return static_cast<double>(node.uinteger);
    case T::Float: return node.number;
    default: return std::nullopt;
  }
}

const storage::JsonNode* member(const storage::JsonNode& object, std::string_view key) {
  // A repeated key counts by its last occurrence, as a map reader keeps it.
  const storage::JsonNode* found = nullptr;
  for (const auto& [k, v] : object.members)
    if (k == key) found = &v;
  return found;
}

std::optional<Sticky> read_entry(const storage::JsonNode& node) {
  using T = storage::JsonNode::Type;
  if (node.type != T::Object) return std::nullopt;
  const auto* id = member(node, "id");
  const auto* memo = member(node, "memo");
  const auto* x = member(node, "x");
  const auto* y = member(node, "y");
  const auto* width = member(node, "width");
  const auto* height = member(node, "height");
  if (!id || !memo || !x || !y || !width || !height) return std::nullopt;
  if (id->type != T::String || memo->type != T::String) return std::nullopt;

  Sticky s;
  auto xv = read_i32(*x);
  auto yv = read_i32(*y);
  auto wv = read_number(*width);
  auto hv = read_number(*height);
  if (!xv || !yv || !wv || !hv || !std::isfinite(*wv) || !std::isfinite(*hv)) return std::nullopt;

  if (const auto* color = member(node, "color")) {
    if (color->type == T::String) {
      if (color->text == "pink") s.color = StickyColor::Pink;
      else if (color->text == "blue") s.color = StickyColor::Blue;
      else if (color->text == "green") s.color = StickyColor::Green;
      else if (color->text == "purple") s.color = StickyColor::Purple;
    } else if (color->type != T::Null) {
      return std::nullopt;
    }
  }
  if (const auto* top = member(node, "alwaysOnTop")) {
    if (top->type != T::Bool) return std::nullopt;
    s.alwaysOnTop = top->boolean;
  }

  if (!is_valid_sticky_id(id->text)) return std::nullopt;
  auto normalized = storage::normalize_relative_path(memo->text);
  if (!normalized || !ends_with_md(text::to_lower_full(*normalized))) return std::nullopt;

  s.id = id->text;
  s.memo = std::move(*normalized);
  s.x = *xv;
  s.y = *yv;
  s.width = *wv;
  s.height = *hv;
  return s;
}

std::string json_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

const char* sticky_color_text(StickyColor color) {
  switch (color) {
    case StickyColor::Yellow: return "yellow";
    case StickyColor::Pink: return "pink";
    case StickyColor::Blue: return "blue";
    case StickyColor::Green: return "green";
    case StickyColor::Purple: return "purple";
  }
  return "yellow";
}

IoResult<fs::path> stickies_file_path(const fs::path& base, std::string_view storage_id) {
  if (!storage::is_valid_storage_id(storage_id))
    return err(IoError::from_kind(IoKind::InvalidInput, "저장소 고유번호 형식이 잘못되었습니다: " + quoted(storage_id)));
  return base / "storages" / std::string(storage_id) / "stickies.json";
}

std::vector<Sticky> parse_stickies_file(std::string_view bytes) {
  auto root = storage::parse_json_strict(storage::strip_one_bom(bytes));
  if (!root || root->type != storage::JsonNode::Type::Object) return {};
  const auto* list = member(*root, "stickies");
  if (!list || list->type != storage::JsonNode::Type::Array) return {};
  std::vector<Sticky> out;
  for (const auto& item : list->items)
    if (auto s = read_entry(item)) out.push_back(std::move(*s));
  return dedupe_stickies(std::move(out));
}

IoResult<std::vector<Sticky>> load_stickies_file(const fs::path& base, std::string_view storage_id) {
  auto path = stickies_file_path(base, storage_id);
  if (!path) return err(std::move(path).error());
  auto bytes = platform::read_file(*path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::vector<Sticky>{};
    return err(std::move(bytes).error());
  }
  return parse_stickies_file(*bytes);
}

std::vector<Sticky> dedupe_stickies(std::vector<Sticky> stickies) {
  std::vector<Sticky> kept;
  std::set<std::string> memos;
  std::set<std::string> ids;
  for (auto& s : stickies) {
    std::string lowered = text::to_lower_full(s.memo);
    if (memos.count(lowered) || ids.count(s.id)) continue;
    if (kept.size() >= kMaxStickies) break;
    memos.insert(std::move(lowered));
    ids.insert(s.id);
    if (!(s.width >= kMinStickyWidth)) s.width = kMinStickyWidth;
    if (!(s.height >= kMinStickyHeight)) s.height = kMinStickyHeight;
    kept.push_back(std::move(s));
  }
  return kept;
}

std::vector<Sticky> drop_stickies_without_memo(std::vector<Sticky> stickies, const fs::path& root) {
  std::vector<Sticky> kept;
  for (auto& s : stickies) {
    auto st = platform::stat_path(root / s.memo, true);
    if (st && st->type == platform::EntryType::File) kept.push_back(std::move(s));
  }
  return kept;
}

std::string serialize_stickies_file(const std::vector<Sticky>& stickies) {
  const auto clean = dedupe_stickies(stickies);
  if (clean.empty()) return "{\n  \"stickies\": []\n}";
  std::string out = "{\n  \"stickies\": [\n";
  for (size_t i = 0; i < clean.size(); ++i) {
    const Sticky& s = clean[i];
    out += "    {\n";
    out += "      \"id\": " + json_string(s.id) + ",\n";
    out += "      \"memo\": " + json_string(s.memo) + ",\n";
    out += "      \"x\": " + std::to_string(s.x) + ",\n";
    out += "      \"y\": " + std::to_string(s.y) + ",\n";
    out += "      \"width\": " + json_read::format_float(s.width) + ",\n";
    out += "      \"height\": " + json_read::format_float(s.height) + ",\n";
    out += "      \"color\": \"" + std::string(sticky_color_text(s.color)) + "\",\n";
    out += "      \"alwaysOnTop\": " + std::string(s.alwaysOnTop ? "true" : "false") + "\n";
    out += i + 1 < clean.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

IoResult<bool> write_stickies_file(const fs::path& base, std::string_view storage_id,
                                   const std::vector<Sticky>& stickies) {
  auto path = stickies_file_path(base, storage_id);
  if (!path) return err(std::move(path).error());
  const std::string bytes = serialize_stickies_file(stickies);
  auto current = platform::read_file(*path);
  if (current && *current == bytes) return false;
  auto written = storage::atomic_write(*path, bytes);
  if (!written) return err(std::move(written).error());
  return true;
}

bool StickyStore::remove_sticky(std::string_view id) {
  if (shutting_down.load()) return false;
  bool removed = false;
  {
    std::lock_guard lock(mutex);
    if (!loaded) return false;
    auto& list = loaded->stickies;
    const auto before = list.size();
    std::erase_if(list, [&](const Sticky& s) { return s.id == id; });
    removed = list.size() != before;
  }
  if (!removed) return false;
  save_stickies();
  // With start at login following the sticky notes, the last note closed
  // takes the entry with it.
  autostart::sync_autostart_for_stickies(has_stickies());
  return true;
}

void StickyStore::save_stickies() {
  std::lock_guard lock(mutex);
  if (!loaded) return;
  auto written = write_stickies_file(loaded->base, loaded->storage_id, loaded->stickies);
  if (!written) report_save_failure(written.error().display());
}

void StickyStore::set_sticky_storage(fs::path base, std::string storage_id, fs::path root,
                                     std::vector<Sticky> stickies) {
  std::lock_guard lock(mutex);
  loaded = LoadedStickies{std::move(base), std::move(storage_id), std::move(root), std::move(stickies)};
}

bool StickyStore::has_stickies() {
  std::lock_guard lock(mutex);
  return loaded && !loaded->stickies.empty();
}

namespace {

void run_sticky_save_thread(const AppHandle& app, std::shared_ptr<StickyStore> store) {
  std::uint64_t seen = store->changes.load();
  for (;;) {
    std::this_thread::sleep_for(kQuietStep);
    const std::uint64_t now = store->changes.load();
    if (now == seen) break;
    seen = now;
  }
  store->save_stickies();
  store->save_pending.store(false);
  // Changes that arrived during the save get a save of their own.
  if (store->changes.load() != seen) schedule_sticky_save(app);
}

}  // namespace

void schedule_sticky_save(const AppHandle& app) {
  auto store = app.try_state<StickyStore>();
  if (!store) return;
  store->changes.fetch_add(1);
  if (store->save_pending.exchange(true)) return;
  try {
    std::thread(run_sticky_save_thread, app, store).detach();
  } catch (const std::system_error&) {
    // Without a thread the change is saved at once rather than lost.
    store->save_stickies();
    store->save_pending.store(false);
  }
}

}  // namespace vellox::sticky
