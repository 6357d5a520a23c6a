#include "commands/search.h"

#include "commands/storage_arg.h"
#include "dispatch/runtime.h"
#include "index/memo_index.h"

namespace vellox {

namespace {

AppResult<RawJson> search_memos(const std::shared_ptr<index::SearchIndex>& index, const std::string& query,
                                const storage::ConnectedStorage& storage) {

  // An index of another storage, of none, or whose load failed is loaded
  // now; the search waits for it. This load tells the pages nothing.
  const auto cache = index::index_cache_path(storage.id);
  if (auto generation = index::reset_index(*index, storage.folder, storage.root, cache)) {
    VELLOX_TRY_MAP(index::start_index_load(index, storage.root, cache, *generation), app_error_from_io);
  }

  auto searched = run_blocking([&] { return index::run_memo_search_json(*index, storage.root, query); });
  if (!searched) return err(std::move(searched).error());
  if (!*searched) return err(AppError::of(ErrorCode::Io, "메모를 아직 읽는 중입니다"));
  RawJson reply;
  reply.text = std::move(**searched);
  return reply;
}

}  // namespace

void register_search_commands(CommandTable& table) {
  table.async_whole("search_memos", &search_memos, arg::state<index::SearchIndex>("index"), arg::text("query"),
                    arg::storage());
}

}  // namespace vellox
