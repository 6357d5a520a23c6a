/*
 * Builds a JSON object from path to version; paths that sanitize alike keep the last version.
 */
#include "storage/memo_versions.h"

namespace vellox::storage {

Json memo_versions_to_json(const MemoVersions& versions) {
  Json out = Json::object();
  for (const auto& [path, version] : versions) out[sanitize_utf8(path)] = version;
  return out;
}

}  // namespace vellox::storage
