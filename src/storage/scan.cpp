#include "storage/scan.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "index/search_index.h"
#include "memo/format.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 sequence at s[i]; advances i. Nothing for an invalid
// sequence (the caller has already checked validity, so this is a guard).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Code points that have no lower-case mapping of their own and never take
// part in a context-dependent one: Korean and CJK text, the common
// punctuation blocks. Names made only of these (and ASCII) are lowered
// without ICU, which keeps the scan of a large Korean storage cheap.
bool is_caseless(char32_t c) {
  return (c >= 0xAC00 && c <= 0xD7A3)     // Hangul syllables
         || (c >= 0x1100 && c <= 0x11FF)  // Hangul Jamo
         || (c >= 0x3130 && c <= 0x318F)  // Hangul compatibility Jamo
         || (c >= 0x3000 && c <= 0x303F)  // CJK symbols and punctuation
         || (c >= 0x4E00 && c <= 0x9FFF)  // CJK unified ideographs
         || (c >= 0x2000 && c <= 0x206F)  // general punctuation
         || (c >= 0xFF01 && c <= 0xFF20)  // full-width punctuation and digits
         || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

// The full Unicode lower-case form used as the first sort key.
std::string lower_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    auto c = next_code_point(name, i);
    if (!c) return text::to_lower_full(name);
    if (*c < 0x80) {
      const char ch = static_cast<char>(*c);
      out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    } else if (is_caseless(*c)) {
      out.append(name.substr(start, i - start));
    } else {
      return text::to_lower_full(name);
    }
  }
  return out;
}

std::string join_relative(std::string_view relative, std::string_view name) {
  if (relative.empty()) return std::string(name);
  std::string out;
  out.reserve(relative.size() + 1 + name.size());
  out.append(relative);
  out.push_back('/');
  out.append(name);
  return out;
}

std::optional<std::string> stamp_text(platform::FileTimeMs time) {
  auto stamp = memo::make_local_stamp(time);
  if (!stamp) return std::nullopt;
  char buf[32];
  const auto t = stamp->time.value_or(memo::StampTime{});
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", unsigned(stamp->year), unsigned(stamp->month),
                unsigned(stamp->day), unsigned(t.hour), unsigned(t.minute));
  return std::string(buf);
}

// Sorts items by the name that `name_of` gives, with the lower-case key
// computed once per item.
template <class T, class F>
void sort_by_name(std::vector<T>& items, F name_of) {
  if (items.size() < 2) return;
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(lower_key(name_of(items[i])), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return name_of(items[a.second]) < name_of(items[b.second]);
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (auto& k : keys) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
}

void collect_folder(const FolderNode& folder, std::vector<const MemoNode*>& out) {
  for (const auto& m : folder.memos) out.push_back(&m);
  for (const auto& f : folder.folders) collect_folder(f, out);
}

template <class F>
void for_each_memo(std::vector<FolderNode>& folders, std::vector<MemoNode>& memos, F&& fn) {
  for (auto& m : memos) fn(m);
  for (auto& f : folders) for_each_memo(f.folders, f.memos, fn);
}

}  // namespace

bool is_memo_file_name(std::string_view name) {
  // The lower-case form ends in ".md" exactly when the last three bytes are
  // '.', 'm' or 'M', 'd' or 'D': no other character lowers to these.
  if (name.size() < 4) return false;
  const auto tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

bool tree_name_less(std::string_view a, std::string_view b) {
  const auto ka = lower_key(a);
  const auto kb = lower_key(b);
  if (ka != kb) return ka < kb;
  return a < b;
}

IoResult<StorageTree> scan_storage(const fs::path& folder, std::string_view relative, std::uint32_t depth) {
  auto listing = platform::list_dir(folder);
  if (!listing) return err(std::move(listing).error());

  StorageTree tree;
  for (auto& entry : *listing) {
    const std::string& name = entry.name;
    if (name.empty() || name[0] == '.') continue;
    if (!text::is_valid_utf8(name)) continue;
    // Links of every kind are skipped, file or folder: following them could
    // leave the storage or loop. Sockets, pipes and devices are never memos.
    if (entry.type == platform::EntryType::Directory) {
      std::string rel = join_relative(relative, name);
      auto sub = scan_storage(folder / name, rel, depth + 1);
      if (!sub) continue;  // an unreadable sub-folder is only missing
      FolderNode node;
      node.name = name;
      node.path = std::move(rel);
      node.depth = depth;
      node.tooDeep = depth > kMaxFolderDepth;
      node.folders = std::move(sub->folders);
      node.memos = std::move(sub->memos);
      tree.folders.push_back(std::move(node));
    } else if (entry.type == platform::EntryType::File) {
      if (!is_memo_file_name(name)) continue;
      auto times = platform::file_times(folder / name);
      if (!times) continue;  // vanished or unreadable meanwhile
      MemoNode memo;
      memo.stem = name.substr(0, name.size() - 3);
      memo.path = join_relative(relative, name);
      if (times->created) memo.created = stamp_text(*times->created);
      memo.modified = times->modified;
      tree.memos.push_back(std::move(memo));
    }
  }
  sort_by_name(tree.folders, [](const FolderNode& f) -> const std::string& { return f.name; });
  sort_by_name(tree.memos, [](const MemoNode& m) -> const std::string& { return m.stem; });
  return tree;
}

std::vector<const MemoNode*> collect_tree_memos(const StorageTree& tree) {
  std::vector<const MemoNode*> out;
  for (const auto& m : tree.memos) out.push_back(&m);
  for (const auto& f : tree.folders) collect_folder(f, out);
  return out;
}

void attach_created_stamps(StorageTree& tree, const std::map<std::string, index::IndexEntry>& entries) {
  if (entries.empty()) return;
  for_each_memo(tree.folders, tree.memos, [&](MemoNode& memo) {
    auto it = entries.find(memo.path);
    if (it != entries.end()) memo.created = it->second.created;
  });
}

void serialize_memo_nodes(Json& out, const std::vector<MemoNode>& memos) {
  Json list = Json::array();
  for (const auto& m : memos) {
    Json item = Json::object();
    item["stem"] = m.stem;
    item["path"] = m.path;
    item["created"] = m.created ? Json(*m.created) : Json(nullptr);
    item["modifiedMs"] = (m.modified && *m.modified >= 0) ? Json(*m.modified) : Json(nullptr);
    list.push_back(std::move(item));
  }
  out["memos"] = std::move(list);
}

void serialize_folder_nodes(Json& out, const std::vector<FolderNode>& folders) {
  Json list = Json::array();
  for (const auto& f : folders) {
    Json item = Json::object();
    item["name"] = f.name;
    item["path"] = f.path;
    item["depth"] = f.depth;
    item["tooDeep"] = f.tooDeep;
    serialize_folder_nodes(item, f.folders);
    serialize_memo_nodes(item, f.memos);
    list.push_back(std::move(item));
  }
  out["folders"] = std::move(list);
}

Json storage_tree_to_json(const StorageTree& tree) {
  Json out = Json::object();
  serialize_folder_nodes(out, tree.folders);
  serialize_memo_nodes(out, tree.memos);
  return out;
}

}  // namespace vellox::storage
