/*
 * Decides whether an edited field list differs from the stored one, and whether an address book or
 * a contact belongs to the account that names it. The comparison reduces both lists to text
 * grouped by kind and compares the groups. The ownership checks each read one owner id from the
 * database and log a mismatch before refusing it; they differ on a missing row, which is an error
 * for a book and passes for a contact.
 */
#include "commands/contacts/checks.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
namespace fields = brimlet::contacts::fields;

using CanonMap = std::map<std::string, std::vector<std::string>>;

// Each field as its IPC JSON with the label lower-cased, grouped by kind in list order.
CanonMap canon(const std::vector<fields::ContactFieldInput>& list) {
  CanonMap out;
  for (const auto& field : list) {
    auto json = fields::to_json(field);
    // Only a label that is present and a string is lowered; an absent or null one stays as it is.
    // The other members keep their case, so "Home" against "home" is no change in a label but is
    // one in a value.
    if (auto label = json.find("label"); label != json.end() && label->is_string()) {
      *label = mime_parser::mail::unicode_lower(label->get<std::string>());
    }
    // The whole field is compared as its dumped text, so a member added to the field's JSON takes
    // part in the comparison by itself.
    out[std::string(fields::kind_text(field))].push_back(json.dump());
  }
  return out;
}

// For log and error text only: an owner of a1 prints as Some("a1") and an absent one as None.
std::string owner_text(const std::optional<std::string>& owner) {
  return owner ? "Some(\"" + *owner + "\")" : std::string("None");
}

}  // namespace

// Order counts within a kind but not between kinds. Swapping two fields of the same kind is a
// change, whereas moving a field past one of another kind is not, because each kind has its own
// list.
bool contact_fields_changed(const std::vector<fields::ContactFieldInput>& current,
                            const std::vector<fields::ContactFieldInput>& requested) {
  CanonMap before, after;
  // Building the text can throw: nlohmann's dump() does so on a string that is not valid UTF-8.
  try {
    before = canon(current);
    after = canon(requested);
  } catch (const std::exception&) {
    return true;  // a field that cannot be written counts as a change: rewriting never drops an edit
  }
  // The answer is settled here; what follows only gathers the kinds for the debug line.
  if (before == after) return false;
  std::set<std::string> kinds;
  // Finds kinds that were removed or whose fields differ. Kinds that are new in the request are
  // missing from `before`, so the second loop collects them.
  for (const auto& [kind, texts] : before) {
    auto other = after.find(kind);
    if (other == after.end() || other->second != texts) kinds.insert(kind);
  }
  for (const auto& [kind, texts] : after) {
    if (!before.contains(kind)) kinds.insert(kind);
  }
  std::string listed;
  // The set yields sorted names without repeats, so kinds b and a are listed as "a", "b".
  for (const auto& kind : kinds) listed += (listed.empty() ? "\"" : ", \"") + kind + "\"";
  logging::debug(kTarget, "[contact_fields_changed] 변경 감지 종류=[{}]", listed);
  return true;
}

asio::awaitable<std::expected<void, error::IpcError>> ensure_address_book_owned_by(db::pool::PoolHandle pool,
                                                                                    std::string address_book_id,
                                                                                    std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  auto owners = db::query_texts(conn->get(), db::Cached{"SELECT account_id FROM address_books WHERE id = ?"},
                                address_book_id);
  if (!owners) {
    co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", owners.error().text()));
  }
  std::optional<std::string> owner;
  // No row leaves `owner` empty, which separates an unknown book from one owned by another account
  // in the tests below.
  if (!owners->empty()) owner = owners->front();
  if (owner && *owner == account_id) co_return std::expected<void, error::IpcError>{};
  // Must precede the mismatch answer: an unknown book gets a not-found error, and only a book with
  // a different owner gets a validation error.
  if (!owner)
    co_return std::unexpected(error::IpcError::not_found_with_detail("error.contacts.address_book_not_found",
                                                                     "book=" + address_book_id));
  logging::warn(kTarget, "[IPC contacts] address_book/account 불일치 — book={} 요청계정={} 실제소유={}", address_book_id,
                account_id, owner_text(owner));
  co_return std::unexpected(error::IpcError::validation_with_detail(
      "error.contacts.address_book_account_mismatch",
      "book=" + address_book_id + " account=" + account_id + " owner=" + owner_text(owner)));
}

asio::awaitable<std::expected<void, error::IpcError>> ensure_contact_owned_by(db::pool::PoolHandle pool,
                                                                               std::string contact_id,
                                                                               std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
  auto owners = db::query_texts(conn->get(), db::Cached{"SELECT account_id FROM raw_contacts WHERE id = ?"}, contact_id);
  if (!owners) {
    co_return std::unexpected(error::IpcError::database_with_detail("error.database.query_failed", owners.error().text()));
  }
  // The emptiness test has to come first, since front() on an empty vector is undefined. The same
  // order guarantees an owner for the log line and the error below.
  if (owners->empty() || owners->front() == account_id) co_return std::expected<void, error::IpcError>{};
  logging::warn(kTarget, "[IPC contacts] contact/account 불일치 — contact={} 요청계정={} 실제소유={}", contact_id, account_id,
                owners->front());
  co_return std::unexpected(error::IpcError::validation_with_detail(
      "error.contacts.contact_account_mismatch",
      "contact=" + contact_id + " account=" + account_id + " owner=" + owners->front()));
}

}  // namespace brimlet::commands::contacts
