/*
 * Keeps the running uploads in one map that each function locks for its own single operation. An
 * upload registers first, attaches its id once it is known, and is taken out at the end; the flag
 * is shared, so it outlives its entry.
 */
#include "mail/large_attachment/registry.h"

#include <mutex>
#include <unordered_map>

namespace brimlet::mail::large_attachment::registry {
namespace {

struct UploadRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, UploadHandle> handles;
};

// The local static is built on first use, and the language makes that initialization thread-safe.
UploadRegistry& uploads() {
  static UploadRegistry registry;
  return registry;
}

}  // namespace

std::shared_ptr<std::atomic<bool>> register_upload(const std::string& upload_key) {
  UploadHandle handle;
  // Copied before the handle is moved into the map, which would leave its pointer null.
  auto flag = handle.cancel_flag;
  auto& r = uploads();
  std::lock_guard lock(r.mutex);
  r.handles.insert_or_assign(upload_key, std::move(handle));
  return flag;
}

bool attach_upload_id(const std::string& upload_key, const std::string& upload_id) {
  auto& r = uploads();
  std::lock_guard lock(r.mutex);
  auto it = r.handles.find(upload_key);
  if (it == r.handles.end()) return false;
  it->second.upload_id = upload_id;
  return true;
}

std::optional<UploadHandle> remove(const std::string& upload_key) {
  auto& r = uploads();
  std::lock_guard lock(r.mutex);
  auto it = r.handles.find(upload_key);
  if (it == r.handles.end()) return std::nullopt;
  // Moved out first, since erase destroys the entry.
  UploadHandle out = std::move(it->second);
  r.handles.erase(it);
  return out;
}

void remove_if_owned(const std::string& upload_key, const std::shared_ptr<std::atomic<bool>>& flag) {
  auto& r = uploads();
  std::lock_guard lock(r.mutex);
  auto it = r.handles.find(upload_key);
  // Compares pointers, not flag values, as two uploads may both hold false.
  if (it != r.handles.end() && it->second.cancel_flag == flag) r.handles.erase(it);
}

bool is_registered(const std::string& upload_key) {
  auto& r = uploads();
  std::lock_guard lock(r.mutex);
  return r.handles.contains(upload_key);
}

}  // namespace brimlet::mail::large_attachment::registry
