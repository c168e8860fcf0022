// The pure rules of the sub-account synchronisation: the table of synced values, which server values are taken,
// which branch a run takes, and what a first synchronisation uploads and writes.
#include <algorithm>

#include "json_input/json_input.h"

#include "settings/sub_sync.h"

namespace brimlet::settings::sub_sync {
namespace {

bool blank_text(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// An empty array passes too, so a server's empty list is accepted as a real value.
bool all_strings(const Json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
}

// Whether a value counts as empty for an upload of the first synchronisation.
bool empty_for_upload(const Json& value) {
  // Numbers and booleans, including 0 and false, do not count as empty.
  return value.is_null() || (value.is_string() && blank_text(value.get_ref<const std::string&>())) ||
         (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

}  // namespace

void set_in_document(Json& document, const SubSyncKey& key, const std::optional<Json>& value) {
  if (value) {
    section_mut(document, key.section)[std::string(key.server_key)] = *value;
    return;
  }
  // A removal leaves a document without the section as it is.
  if (!document.is_object()) return;
  // Only the one key is erased; the section and its other keys stay, even if the section ends up
  // empty.
  auto section = document.find(std::string(key.section));
  if (section != document.end() && section->is_object()) section->erase(std::string(key.server_key));
}

std::string SubSyncKey::name() const { return std::string(section) + "." + std::string(server_key); }
bool SubSyncKey::is_signature_selection() const {
  return local_key == "signatureForNew" || local_key == "signatureForReplyForward";
}
bool SubSyncKey::is_sync_targets() const { return local_key == "calendarSyncTargets" || local_key == "todoSyncTargets"; }
bool SubSyncKey::is_list() const { return is_sync_targets() || local_key == "favoriteMailboxes"; }

// The order is part of the contract: LocalSnapshot::raw and LocalWrite::entry are indexed by it,
// and LocalSnapshot::take fills slots 0 and 1 with the two columns. The section belongs to the
// server's document only; locally all nine settings share one scope.
const std::array<SubSyncKey, 11>& sub_sync_keys() {
  static const std::array<SubSyncKey, 11> keys = {{
      {TargetKind::account_name, "", "account", "accountName"},
      {TargetKind::account_color, "", "account", "accountColor"},
      {TargetKind::setting, "accountSenderName", "account", "accountSenderName"},
      {TargetKind::setting, "replyTo", "account", "replyTo"},
      {TargetKind::setting, "alwaysCc", "account", "alwaysCc"},
      {TargetKind::setting, "alwaysBcc", "account", "alwaysBcc"},
      {TargetKind::setting, "favoriteMailboxes", "email", "favoriteMailboxes"},
      {TargetKind::setting, "signatureForNew", "account", "signatureForNew"},
      {TargetKind::setting, "signatureForReplyForward", "account", "signatureForReplyForward"},
      {TargetKind::setting, "calendarSyncTargets", "calendar", "calendarSyncTargets"},
      {TargetKind::setting, "todoSyncTargets", "todo", "todoSyncTargets"},
  }};
  return keys;
}

// For replyTo this gives "subSettingsPendingKey:account.replyTo".
std::string pending_marker(const SubSyncKey& key) { return "subSettingsPendingKey:" + key.name(); }

// A missing section, a missing key and a null look the same to the caller, so a pull does not
// clear a local value because the server lacks it.
std::optional<Json> server_value(const Json& document, const SubSyncKey& key) {
  if (!document.is_object()) return std::nullopt;
  auto section = document.find(std::string(key.section));
  if (section == document.end() || !section->is_object()) return std::nullopt;
  auto value = section->find(std::string(key.server_key));
  if (value == section->end() || value->is_null()) return std::nullopt;
  return *value;
}

// Columns need a string that is not blank, and lists need an array of strings: for
// favoriteMailboxes, [] is taken and ["a", 3] is refused. Other settings are taken with any type
// except null.
std::optional<Json> accept_server_value(const SubSyncKey& key, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (key.kind != TargetKind::setting) {
    if (!value.is_string() || blank_text(value.get_ref<const std::string&>())) return std::nullopt;
    return value;
  }
  if (key.is_list() && !all_strings(value)) return std::nullopt;
  return value;
}

// Whatever stands in the way and is not an object is replaced by an empty one, so its former
// content is lost. The reference points into `document` and is good only while that part of it
// lives.
Json& section_mut(Json& document, std::string_view section) {
  if (!document.is_object()) document = Json::object();
  Json& out = document[std::string(section)];
  if (!out.is_object()) out = Json::object();
  return out;
}

// A version the document already carries is kept, whatever its value.
void ensure_version(Json& document) {
  if (document.is_object() && !document.contains("version")) document["version"] = 2;
}

// Before the first synchronisation a wanted push is not looked at: (false, true, 0) gives
// first_sync, which does its own upload. Later a wanted push goes ahead even when others wait,
// (true, true, 1) gives push, while a plain pull steps aside, (true, false, 1) gives skip_pull.
Branch choose_branch(bool bootstrapped, bool push_wanted, int waiting_pushes) {
  if (!bootstrapped) return waiting_pushes > 0 ? Branch::skip_first_sync : Branch::first_sync;
  if (push_wanted) return Branch::push;
  return waiting_pushes > 0 ? Branch::skip_pull : Branch::pull;
}

std::optional<std::string> LocalSnapshot::get(const SubSyncKey& key) const {
  const auto& keys = sub_sync_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].section == key.section && keys[i].server_key == key.server_key) return raw[i];
  }
  return std::nullopt;
}

std::optional<Json> LocalSnapshot::value(const SubSyncKey& key) const {
  auto text = get(key);
  if (!text) return std::nullopt;
  if (key.kind != TargetKind::setting) {
    if (blank_text(*text)) return std::nullopt;
    return Json(*text);
  }
  auto parsed = json_input::parse_or_discarded(*text);
  // Text that is not valid JSON counts as no value here, yet get() still returns it, so a guarded
  // write can replace it.
  if (parsed.is_discarded() || parsed.is_null()) return std::nullopt;
  return parsed;
}

// Decides key by key without touching the database or the network. Each key ends as an upload, a
// local write, a refusal or nothing.
FirstSyncPlan plan_first_sync(const std::set<std::string>& pending, const Json& server_document,
                              const LocalSnapshot& snapshot) {
  FirstSyncPlan plan;
  plan.document = server_document;
  const auto& keys = sub_sync_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& key = keys[i];
    const auto name = key.name();
    const auto local = snapshot.value(key);
    // A key edited here before the first synchronisation: this device's value wins (a signature choice is the
    // server's, and a deleted sync-target list takes the server's).
    if (pending.contains(name) && !key.is_signature_selection() && !(key.is_sync_targets() && !local)) {
      // With no local value this removes the key from the server's document. Example: a replyTo
      // cleared here before the first synchronisation is cleared on the server too, and its name
      // in `uploads` makes sure the PUT happens.
      set_in_document(plan.document, key, local);
      plan.uploads.push_back(name);
      continue;
    }
    // For the remaining keys a server value wins over the local one. A refused value leaves both
    // sides as they are and is not overwritten by an upload.
    if (auto from_server = server_value(server_document, key)) {
      if (auto accepted = accept_server_value(key, *from_server)) {
        plan.local_writes.push_back({i, std::move(*accepted)});
      } else {
        plan.refused.push_back(name);
      }
      continue;
    }
    // The server has no value here. A signature choice is not uploaded even so.
    if (key.is_signature_selection() || !local) continue;
    // An empty list is uploaded as a deliberate choice, but an empty text is not:
    // favoriteMailboxes [] goes up, alwaysCc "" stays local.
    if (!key.is_list() && empty_for_upload(*local)) continue;
    set_in_document(plan.document, key, local);
    plan.uploads.push_back(name);
  }
  return plan;
}

}  // namespace brimlet::settings::sub_sync
