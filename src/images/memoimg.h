#pragma once
// The answers of the "memoimg" scheme, through which the pages load the
// images of ".assets": "preview/<name>" (a cached 1600-pixel copy of a wide
// still image, else the file) and "original/<name>". Only the path of the
// request counts. The shell hands each request here off its main thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellox::images {

struct SchemeAnswer {
  int status = 500;
  // For 200 exactly Content-Type and Cache-Control; none otherwise.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// path: the request URI's path, percent-encoded as it came. The connected
// storage is looked up once per request, and the image is read beneath its
// open root folder: a ".assets" (or an image) reached through a link that
// leads out of the storage is answered 404, as a path the guard refuses, and
// a preview copy is only ever made from bytes read there.
SchemeAnswer serve_memoimg_request(std::string_view path);

}  // namespace vellox::images
