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
//
// That folder is the app's alone: it is never reached through a link (one
// in its place is taken away, see platform::RootFolder::open_own), and
// nothing is ever removed from it but what has the name of a copy. The
// app's cache folder above it may be a link the user made, followed to a
// folder of the user's. Copies do not outlive their use: a run keeps the
// newest few while it lasts, removes its own when it ends, and a start
// removes what an earlier run left (one that did not end as it should).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "images/kind.h"
#include "images/store.h"
#include "platform/fs.h"
#include "platform/root_folder.h"

namespace vellox::images {

struct ViewingCopy {
  std::filesystem::path path;  // the copy, named as the image
  ImageKind kind = ImageKind::Png;  // of its bytes
};

// What a run keeps of its copies: the newest one always, the ones before it
// while they are no more than `copies` in all and take no more than `bytes`.
struct ViewingBounds {
  std::size_t copies = 8;
  std::uint64_t bytes = 64ull * 1024 * 1024;
};

// The copies one run of the app has made, oldest first (shared state).
class ViewingCopies {
 public:
  explicit ViewingCopies(ViewingBounds bounds = {}) : bounds_(bounds) {}

  struct Made {
    std::filesystem::path cache;  // the cache folder it was made below
    std::string name;
    std::uint64_t bytes = 0;
  };
  // Records a copy as the newest (in the place of an earlier one of its
  // name); answers the older ones beyond the bounds, which leave the record.
  std::vector<Made> add(Made copy);
  // Every copy of the run, which leaves the record.
  std::vector<Made> take_all();
  bool holds(const std::filesystem::path& cache, const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  ViewingBounds bounds_;
  std::vector<Made> made_;  // guarded by mutex_
};

// Copies the image (a plain file reached beneath the root, never through a
// link at its own name) into <cache>/Vellox/viewing, made where missing,
// and puts the copy in the place of an earlier copy of its name in one step.
// The copy has the image's name, with the extension of its kind added when
// that name ends in none of an image. Bytes that are no known image kind
// are refused (StoreError::Kind::Unsupported), and the kind answered is that
// of the copy's own bytes; a name that leads out of the storage fails with
// OutsideRoot. The copies of the run beyond its bounds are removed on the
// way.
Result<ViewingCopy, StoreError> copy_for_viewing(platform::Under under, const std::filesystem::path& image,
                                                 const std::filesystem::path& cache, ViewingCopies& run);

// At a start: removes what earlier runs left in the viewing folder of the
// cache folder (copies, and leftovers of copies cut short), but none of
// this run's. Failures are passed over.
void remove_earlier_viewing_copies(const ViewingCopies& run);
// When the app ends: removes every copy of this run. Failures are passed
// over (the next start tries again).
void remove_viewing_copies_of_run(ViewingCopies& run);

}  // namespace vellox::images
