#include "commands/storage_arg.h"

#include "commands/watch.h"
#include "storage/config.h"

namespace vellox {

namespace {

thread_local const AppResult<storage::ConnectedStorage>* t_call_storage = nullptr;

}  // namespace

CallStorage::CallStorage(const AppResult<storage::ConnectedStorage>& storage) : outer_(t_call_storage) {
  t_call_storage = &storage;
}

CallStorage::~CallStorage() { t_call_storage = outer_; }

AppResult<storage::ConnectedStorage> look_up_storage() {
  auto app_data = VELLOX_TRY(storage::app_data_dir());
  return storage::connected_storage_root(app_data);
}

namespace arg {

namespace {

AppResult<::vellox::storage::ConnectedStorage> call_storage() {
  return t_call_storage ? *t_call_storage : look_up_storage();
}

template <class T>
Result<T, Json> answered(AppResult<T> found) {
  if (!found) return err(app_error_to_json(found.error()));
  return std::move(found).value();
}

// The storage found, and with it the watch kept on it (a watch lost with the
// storage's drive, or left on the folder it moved from, is armed again).
AppResult<::vellox::storage::ConnectedStorage> call_storage_kept_watched(const DecodeContext& ctx) {
  auto found = call_storage();
  if (found) keep_watch_on(ctx.app, *found);
  return found;
}

}  // namespace

Result<Storage::type, Json> Storage::decode(const DecodeContext& ctx) const {
  return answered(call_storage_kept_watched(ctx));
}

Result<StorageAsFound::type, Json> StorageAsFound::decode(const DecodeContext&) const {
  return answered(call_storage());
}

Result<AppData::type, Json> AppData::decode(const DecodeContext&) const {
  return answered(::vellox::storage::app_data_dir());
}

Result<StorageOrError::type, Json> StorageOrError::decode(const DecodeContext& ctx) const {
  return call_storage_kept_watched(ctx);
}

Result<AppDataOrError::type, Json> AppDataOrError::decode(const DecodeContext&) const {
  return ::vellox::storage::app_data_dir();
}

}  // namespace arg
}  // namespace vellox
