#pragma once
// The pages and their assets, compiled into the program as brotli streams by
// tools/embed_assets from ui/dist. The table is empty when the front end was
// not built.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vellox::shell {

struct EmbeddedAsset {
  const char* path;            // request path with the leading "/"
  const char* mime;
  const unsigned char* data;   // brotli stream
  std::size_t compressed_size;
  std::size_t size;            // decompressed
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace vellox::shell
