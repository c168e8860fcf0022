#pragma once
// The uploads in progress, by the key the web UI chose for each: one process-wide map behind one mutex, held only
// for one short map operation at a time, never across a wait. A cancel removes the key and sets its flag, which
// the upload's file part reads before every piece.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace brimlet::mail::large_attachment::registry {

struct UploadHandle {
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> upload_id;  // none until the prepare step has answered
};

// Stores a new handle under the key, replacing an earlier one (whose flag stays as it was); gives its flag.
std::shared_ptr<std::atomic<bool>> register_upload(const std::string& upload_key);
// Stores a copy of the upload id in the key's handle; false, changing nothing, when the key is not registered.
bool attach_upload_id(const std::string& upload_key, const std::string& upload_id);
// Takes the key's handle out, if any.
std::optional<UploadHandle> remove(const std::string& upload_key);
// Takes the key's handle out only while it is still the one carrying `flag` (a later registration of the same key
// keeps its own handle).
void remove_if_owned(const std::string& upload_key, const std::shared_ptr<std::atomic<bool>>& flag);
bool is_registered(const std::string& upload_key);

}  // namespace brimlet::mail::large_attachment::registry
