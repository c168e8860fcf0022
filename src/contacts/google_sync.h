#pragma once
// What the contact commands use of the Google contact synchronisation: the display name stored for a Google
// contact, the pass itself, the label writes (create, rename, delete, members) and the test for a refused duplicate
// label. The pass and the label writes are seams that the synchronisation fills at start-up
// (install_google_contact_sync) and tests fill with scripted bodies; an empty seam fails with keyed errors, so the
// import's rows stay dirty and its labels stay unresolved.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "contacts/fields.h"
#include "db/pool.h"
#include "gmail/error.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::contacts::google_sync {

// The name of the first name field that gives one: family name first and without blanks for CJK names, the
// Western order with single blanks otherwise; the fallback when none does.
bool is_cjk_char(char32_t c);
std::string derive_gmail_display_name(const std::vector<fields::ContactFieldInput>& fields, std::string_view fallback);

// The names of the account's labels among the ids, in the ids' order; a shorter answer means a foreign id.
std::vector<std::string> resolve_groups_to_names(const std::vector<std::string>& resource_names,
                                                 const std::vector<std::pair<std::string, std::string>>& labels);

// A contact whose push this pass did not get confirmed ("create", "update" or "delete"): it stays to be pushed.
struct PushFailure {
  std::string contact_id, op;
  friend bool operator==(const PushFailure&, const PushFailure&) = default;
};
// Address books synced and contacts stored by the pull; the contacts pushed and those whose push was not confirmed.
struct SyncCounts {
  std::int64_t books = 0, pulled = 0;
  std::int64_t pushed = 0;
  std::vector<PushFailure> failed;
};
using SyncAll = std::function<asio::awaitable<std::expected<SyncCounts, std::string>>(
    db::pool::PoolHandle, platform::AppHandle, std::string account_id, rt::CancellationToken)>;

struct CreatedLabel {
  std::string resource_name, name;
};
using CreateLabel = std::function<asio::awaitable<std::expected<CreatedLabel, gmail::GmailError>>(
    db::pool::PoolHandle, std::string account_id, std::string name)>;

asio::awaitable<std::expected<SyncCounts, std::string>> sync_all(db::pool::PoolHandle pool, platform::AppHandle app,
                                                                 std::string account_id, rt::CancellationToken token);
asio::awaitable<std::expected<CreatedLabel, gmail::GmailError>> create_label(db::pool::PoolHandle pool,
                                                                             std::string account_id, std::string name);

using RenameLabel = std::function<asio::awaitable<std::expected<std::string, gmail::GmailError>>(
    db::pool::PoolHandle, std::string account_id, std::string label_id, std::string name)>;
using DeleteLabel = std::function<asio::awaitable<std::expected<void, gmail::GmailError>>(
    db::pool::PoolHandle, std::string account_id, std::string label_id, bool delete_contacts)>;
// One members:modify request of a label through the account's People client; the server's JSON answer.
using ModifyGroupMembers = std::function<asio::awaitable<std::expected<std::string, gmail::GmailError>>(
    db::pool::PoolHandle, std::string account_id, std::string group, std::vector<std::string> add,
    std::vector<std::string> remove)>;

asio::awaitable<std::expected<std::string, gmail::GmailError>> rename_label(db::pool::PoolHandle pool,
                                                                            std::string account_id,
                                                                            std::string label_id, std::string name);
asio::awaitable<std::expected<void, gmail::GmailError>> delete_label(db::pool::PoolHandle pool, std::string account_id,
                                                                     std::string label_id, bool delete_contacts);
asio::awaitable<std::expected<std::string, gmail::GmailError>> modify_contact_group_members(
    db::pool::PoolHandle pool, std::string account_id, std::string group, std::vector<std::string> add,
    std::vector<std::string> remove);

// For each name in order, every label of exactly that name (case-sensitive).
std::vector<std::string> resolve_names_to_groups(const std::vector<std::string>& names,
                                                 const std::vector<std::pair<std::string, std::string>>& labels);
struct MembershipDiff {
  std::vector<std::string> add, remove;  // byte order, no duplicates
  friend bool operator==(const MembershipDiff&, const MembershipDiff&) = default;
};
MembershipDiff diff_membership(const std::vector<std::string>& current, const std::vector<std::string>& requested);
// A not_found failure when the answer lists "notFoundResourceNames".
std::expected<void, gmail::GmailError> ensure_members_found(std::string_view answer, std::string_view group);

// HTTP 400 or 409 whose body's "error" object has the "status" "ALREADY_EXISTS".
bool is_duplicate_group_name(const gmail::GmailError& error);

// The synchronisation installs its own bodies; tests install scripted ones. An empty function restores the seam.
void install_sync_all(SyncAll body);
void install_create_label(CreateLabel body);
void install_label_writes(RenameLabel rename, DeleteLabel remove, ModifyGroupMembers modify);

}  // namespace brimlet::contacts::google_sync
