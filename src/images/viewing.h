#pragma once
// A stored image handed to another program (the desktop's image viewer).
//
// The viewer opens what it is given by its path, later and in a process of
// its own. A path into the storage would be looked at again then: another
// program that can rename entries in the storage (a sync client, another
// account sharing the folder) could put a link in the place of ".assets" or
// of the image between our check and the viewer's open, and the viewer would
// show a file from outside the storage. So the viewer gets a copy, made
// from the very file that was checked (opened beneath the storage's root)
// into a folder of the app's own that no other program re-points.
#include <filesystem>
#include <optional>

#include "error.h"
#include "images/kind.h"
#include "images/store.h"
#include "platform/fs.h"
#include "platform/root_folder.h"

namespace vellox::images {

// <cache>/Vellox/viewing; none without a cache folder.
std::optional<std::filesystem::path> viewing_folder();

struct ViewingCopy {
  std::filesystem::path path;  // the copy, named as the image
  ImageKind kind = ImageKind::Png;  // of its bytes
};

// Copies the image (a plain file reached beneath the root, never through a
// link at its own name) into the folder, and puts the copy in the place of
// an earlier copy of that name in one step. Bytes that are no known image
// kind are refused (StoreError::Kind::Unsupported), and the kind answered
// is that of the copy's own bytes; a name that leads out of the storage
// fails with OutsideRoot. Copies made more than a day before `now` are
// removed on the way: the viewer they were made for has long read them.
Result<ViewingCopy, StoreError> copy_for_viewing(platform::Under under, const std::filesystem::path& image,
                                                 const std::filesystem::path& folder, platform::FileTimeMs now);

}  // namespace vellox::images
