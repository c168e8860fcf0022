/*
 * Creates, renames and deletes contact labels on Google and then carries the change into the local
 * label cache and the contacts' categories. Checks that need no network come first, such as an
 * empty name, a name already taken or an unknown label. The server request follows, and local rows
 * are written after it has succeeded or, for a delete, reported the group as gone. In rename and
 * delete, a local write that fails after that point is logged and not returned, since the server
 * has already changed and a later reconcile rebuilds the same rows. Server calls go through one
 * retry helper for rate limits.
 */
#include <nlohmann/json.hpp>

#include "contacts/categories.h"
#include "contacts/google_sync/pass.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::google_sync {
namespace {

constexpr const char* kLabelTarget = "brimlet_desktop_lib::contacts::google_sync";
constexpr std::uint32_t kDeleteMembers = 25000;

// A name clash found in the local cache is given the form of an HTTP 409 with an ALREADY_EXISTS
// body, although no request was sent.
GmailError label_duplicate() { return GmailError::http(409, R"({"error":{"status":"ALREADY_EXISTS"}})"); }
GmailError label_empty() { return GmailError::http(400, "라벨 이름이 비어 있음"); }

// Hands back the awaitable of the retry without awaiting it. `call` is moved in and may be invoked
// more than once, so callers capture names and etags by copy; the client they capture by reference
// has to live until the await ends.
template <typename Call>
auto label_retry(const GooglePeopleClient& client, const char* operation, Call call) -> decltype(call()) {
  gmail::retry::RateRetry how{"GContacts", operation, client.cancel_token()};
  return gmail::retry::retry_rate_limited_with(std::move(how), std::move(call));
}

// Tells three cases apart: an error when the cache cannot be read, none when the label is not in
// it, and the name otherwise. Rename and delete turn none into a not_found error.
asio::awaitable<GResult<std::optional<std::string>>> cached_label_name(db::pool::PoolHandle pool,
                                                                       const std::string& account_id,
                                                                       const std::string& label_id) {
  auto labels = co_await storage::list_contact_groups_by_account(pool, account_id);
  if (!labels) co_return std::unexpected(GmailError::local(labels.error()));
  for (const auto& [resource, name] : *labels) {
    if (resource == label_id) co_return std::optional<std::string>{name};
  }
  co_return std::optional<std::string>{};
}

// Rewrites the categories of the synthetic book's contacts that hold `old_name`: renamed, or dropped when
// `new_name` is none. The number of rows changed.
asio::awaitable<std::int64_t> rewrite_category(db::pool::PoolHandle pool, const std::string& account_id,
                                               const std::string& old_name, std::optional<std::string> new_name) {
  // A failed lookup and a missing book are treated alike: the function returns 0 and no error, so
  // the label operation that called it still succeeds.
  auto book = co_await storage::find_address_book_id_by_url(pool, account_id, synthetic_url(account_id));
  if (!book || !*book) {
    logging::warn(kLabelTarget, "[GContacts] account={} synthetic book missing; categories left to the next reconcile",
                  account_id);
    co_return 0;
  }
  auto rows = co_await storage::list_contacts_for_category_reconcile(pool, **book);
  if (!rows) {
    logging::warn(kLabelTarget, "[GContacts] category rows unreadable ({}); left to the next reconcile", rows.error());
    co_return 0;
  }
  std::int64_t changed = 0;
  for (const auto& row : *rows) {
    if (!categories::contains_category(row.categories, old_name)) continue;
    std::vector<std::string> names;
    // The new name takes the place of the old one, so order is kept. For Friends renamed to Pals,
    // [Friends, Work] becomes [Pals, Work]; with no new name it becomes [Work]. Names are compared
    // whole and exactly.
    for (auto& n : categories::split_categories(row.categories)) {
      if (n != old_name) {
        names.push_back(std::move(n));
      } else if (new_name) {
        names.push_back(*new_name);
      }
    }
    auto set = co_await storage::set_derived_categories(pool, row.id, categories::join_categories(names));
    if (!set) {
      logging::warn(kLabelTarget, "[GContacts] categories of contact {} not rewritten: {}", row.id, set.error());
      // One contact that cannot be written does not stop the others.
      continue;
    }
    if (*set) ++changed;
  }
  co_return changed;
}

}  // namespace

asio::awaitable<GResult<CreatedLabel>> create_label_on_google(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string name) {
  // The trimmed name is used from here on, for the clash check, the request, the cache and the
  // result, so a name made of white space counts as empty.
  const std::string trimmed(mime_parser::mail::trim_unicode_ws(name));
  if (trimmed.empty()) co_return std::unexpected(label_empty());
  auto clash = co_await storage::find_contact_group_by_name(pool, account_id, trimmed);
  if (!clash) co_return std::unexpected(GmailError::local(clash.error()));
  if (*clash) co_return std::unexpected(label_duplicate());
  auto made = co_await client(pool, account_id);
  if (!made) co_return std::unexpected(std::move(made.error()));
  const GooglePeopleClient people = std::move(*made);
  auto create = [&people, trimmed]() { return people.create_contact_group(trimmed); };
  auto answer = co_await label_retry(people, "contactGroups.create", create);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::string resource;
  // The resource name is taken from the top level of the answer or, when it is not there, from a
  // nested "contactGroup" object. A value that is not a string leaves `resource` empty and ends in
  // the parse error below.
  if (answer->is_object()) {
    const auto direct = answer->find("resourceName");
    const nlohmann::json* source = nullptr;
    if (direct != answer->end()) {
      source = &*direct;
    } else if (answer->contains("contactGroup") && (*answer)["contactGroup"].is_object() &&
               (*answer)["contactGroup"].contains("resourceName")) {
      source = &(*answer)["contactGroup"]["resourceName"];
    }
    if (source != nullptr && source->is_string()) resource = source->get<std::string>();
  }
  if (resource.empty()) {
    co_return std::unexpected(GmailError::of(GmailError::Kind::parse, "contactGroups.create 응답에 resourceName 없음"));
  }
  auto book = co_await storage::find_address_book_id_by_url(pool, account_id, synthetic_url(account_id));
  if (!book) co_return std::unexpected(GmailError::local(book.error()));
  // The label already exists on Google, so a missing book is no failure: the caller gets the
  // created label and the cache row is left to the reconcile.
  if (!*book) {
    logging::warn(kLabelTarget, "[GContacts] account={} synthetic book missing; the next reconcile caches {}", account_id,
                  resource);
  } else {
    const std::string now = people_now();
    auto store = [&](db::Connection& c) {
      // The id is built as book, colon, resource, and the conflict target is the same as in the
      // reconcile's upsert. A later pass therefore finds this row and updates it, and does not add
      // a second one for the label.
      return db::execute(c,
                         db::Cached{"INSERT INTO contact_groups (id, address_book_id, account_id, resource_name, name, "
                                    "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
                                    "ON CONFLICT(address_book_id, resource_name) DO UPDATE SET "
                                    "name = excluded.name, updated_at = excluded.updated_at"},
                         **book + ":" + resource, **book, account_id, resource, trimmed, now, now);
    };
    auto stored = co_await people_on_connection(pool, store);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  logging::info(kLabelTarget, "[GContacts] label created account={} name={:?} resource={}", account_id, trimmed, resource);
  co_return CreatedLabel{resource, trimmed};
}

asio::awaitable<GResult<std::string>> rename_label_on_google(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string label_id, std::string name) {
  const std::string trimmed(mime_parser::mail::trim_unicode_ws(name));
  if (trimmed.empty()) co_return std::unexpected(label_empty());
  auto old = co_await cached_label_name(pool, account_id, label_id);
  if (!old) co_return std::unexpected(std::move(old.error()));
  if (!*old) co_return std::unexpected(GmailError::of(GmailError::Kind::not_found, "라벨 없음: " + label_id));
  // Copied before the cache row is renamed further down; the category rewrite needs the old name
  // to find the contacts that hold it.
  const std::string old_name = **old;
  if (old_name == trimmed) {
    logging::debug(kLabelTarget, "[GContacts] rename of {} to its own name: nothing sent", label_id);
    co_return trimmed;
  }
  auto clash = co_await storage::find_contact_group_by_name(pool, account_id, trimmed);
  if (!clash) co_return std::unexpected(GmailError::local(clash.error()));
  // Finding the label itself under the new name is no clash; a different id is.
  if (*clash && **clash != label_id) co_return std::unexpected(label_duplicate());
  auto made = co_await client(pool, account_id);
  if (!made) co_return std::unexpected(std::move(made.error()));
  const GooglePeopleClient people = std::move(*made);
  // The update carries the group's etag, so the group is read first. If the read fails or gives no
  // etag, the rename stops here with nothing sent and nothing changed locally.
  auto get = [&people, label_id]() { return people.get_contact_group(label_id); };
  auto group = co_await label_retry(people, "contactGroups.get", get);
  if (!group) {
    logging::error(kLabelTarget, "[GContacts] etag read of {} failed ({}); nothing changed", label_id, group.error().display());
    co_return std::unexpected(std::move(group.error()));
  }
  std::string etag;
  if (group->is_object() && group->contains("etag") && (*group)["etag"].is_string()) etag = (*group)["etag"].get<std::string>();
  if (etag.empty()) co_return std::unexpected(GmailError::of(GmailError::Kind::parse, "contactGroups.get 응답에 etag 없음"));
  auto update = [&people, label_id, trimmed, etag]() { return people.update_contact_group(label_id, trimmed, etag); };
  auto updated = co_await label_retry(people, "contactGroups.update", update);
  if (!updated) {
    logging::error(kLabelTarget, "[GContacts] rename {:?} -> {:?} of {} failed ({}); nothing changed", old_name, trimmed,
                   label_id, updated.error().display());
    co_return std::unexpected(std::move(updated.error()));
  }
  const std::string now = people_now();
  // Matches by account and resource name, with no need for the book id. A row that already has the
  // new name is left as it is.
  auto cache = [&](db::Connection& c) {
    return db::execute(c, db::Cached{"UPDATE contact_groups SET name = ?1, updated_at = ?2 WHERE account_id = ?3 AND "
                                     "resource_name = ?4 AND name IS NOT ?1"},
                       trimmed, now, account_id, label_id);
  };
  auto cached = co_await people_on_connection(pool, cache);
  // From here the rename stands on Google, so a failed cache write is logged, the categories are
  // still rewritten and the caller gets the new name.
  if (!cached) logging::warn(kLabelTarget, "[GContacts] label cache of {} not renamed ({}); the next reconcile repairs it", label_id, cached.error().display());
  const auto count = co_await rewrite_category(pool, account_id, old_name, trimmed);
  logging::info(kLabelTarget, "[GContacts] label renamed {:?} -> {:?} ({}), {} contacts", old_name, trimmed, label_id, count);
  co_return trimmed;
}

// Deletes a label on Google, and its member contacts too when `delete_contacts` is set, then
// mirrors this locally. A group that Google no longer has counts as deleted, so repeating a delete
// that stopped halfway can still finish the local part, as long as the label is in the cache.
asio::awaitable<GResult<void>> delete_label_on_google(db::pool::PoolHandle pool, std::string account_id,
                                                      std::string label_id, bool delete_contacts) {
  auto cached = co_await cached_label_name(pool, account_id, label_id);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  if (!*cached) co_return std::unexpected(GmailError::of(GmailError::Kind::not_found, "라벨 없음: " + label_id));
  const std::string name = **cached;
  auto made = co_await client(pool, account_id);
  if (!made) co_return std::unexpected(std::move(made.error()));
  const GooglePeopleClient people = std::move(*made);
  bool server_gone = false;
  std::vector<std::string> members;
  // When contacts are kept, no member names are needed and none are requested.
  const std::uint32_t wanted = delete_contacts ? kDeleteMembers : 0;
  auto pre = [&people, label_id, wanted]() { return people.get_contact_group_for_delete(label_id, wanted); };
  auto group = co_await label_retry(people, "contactGroups.get(delete)", pre);
  // The pre-read found no group. `members` stays empty, so no local contact is removed even when
  // `delete_contacts` is set; the label row and its category still go.
  if (!group && group.error().kind() == GmailError::Kind::not_found) {
    logging::warn(kLabelTarget, "[GContacts] group {} already gone on the server; converges as deleted", label_id);
    server_gone = true;
  } else if (!group) {
    logging::error(kLabelTarget, "[GContacts] pre-read of {} failed ({}); nothing changed", label_id, group.error().display());
    co_return std::unexpected(std::move(group.error()));
  } else if (!group->is_user_group()) {
    // This test comes before the delete request, so a group that is not a user group is never sent
    // for deletion.
    logging::error(kLabelTarget, "[GContacts] {} is not a user group; delete refused", label_id);
    co_return std::unexpected(GmailError::local(
        fmt::format("시스템 그룹은 삭제할 수 없음: groupType={:?} {}",
                    group->group_type ? fmt::format("Some({:?})", *group->group_type) : std::string("None"), label_id)));
  } else if (delete_contacts) {
    // Taken before the delete, because the group can no longer be asked for its members
    // afterwards.
    members = group->member_resource_names;
    if (static_cast<std::int64_t>(members.size()) < group->member_count) {
      logging::warn(kLabelTarget, "[GContacts] group {}: {} of {} members received; the rest leave with the sync",
                    label_id, members.size(), group->member_count);
    }
  }
  if (!server_gone) {
    auto remove = [&people, label_id, delete_contacts]() { return people.delete_contact_group(label_id, delete_contacts); };
    auto removed = co_await label_retry(people, "contactGroups.delete", remove);
    if (!removed && removed.error().kind() == GmailError::Kind::not_found) {
      logging::warn(kLabelTarget, "[GContacts] group {} already gone on the server; converges as deleted", label_id);
      server_gone = true;
      // The group vanished between the pre-read and the delete, so this request did not delete its
      // contacts. Clearing the list keeps the local copies from being removed on a guess.
      members.clear();
    } else if (!removed) {
      logging::error(kLabelTarget, "[GContacts] delete of {} ({:?}, contacts {}) failed ({}); nothing changed", label_id,
                     name, delete_contacts, removed.error().display());
      co_return std::unexpected(std::move(removed.error()));
    }
  }
  // The server is done; what fails locally from here is repaired by the next reconcile.
  auto drop = [&](db::Connection& c) {
    return db::execute(c, db::Cached{"DELETE FROM contact_groups WHERE account_id = ? AND resource_name = ?"}, account_id,
                       label_id);
  };
  auto dropped = co_await people_on_connection(pool, drop);
  if (!dropped) logging::warn(kLabelTarget, "[GContacts] label cache row {} not removed ({})", label_id, dropped.error().display());
  std::int64_t cleaned = 0, removed_contacts = 0;
  auto book = co_await storage::find_address_book_id_by_url(pool, account_id, synthetic_url(account_id));
  if (book && *book) {
    auto labels = co_await storage::list_contact_groups_by_account(pool, account_id);
    // Categories hold names and not resource names, so two labels called Work look the same on a
    // contact. If another label still has the name, the category stays. A label list that cannot
    // be read counts as a match, which leaves the categories untouched.
    bool same_name = !labels;
    if (labels) {
      // The deleted label's own id is excluded because its cache row may still be there if the
      // drop above failed.
      for (const auto& [resource, other] : *labels) same_name = same_name || (resource != label_id && other == name);
    }
    if (!same_name) {
      cleaned = co_await rewrite_category(pool, account_id, name, std::nullopt);
    }
    // The list is empty unless contacts were to be deleted and the server did so.
    for (const auto& member : members) {
      auto id = co_await storage::get_raw_contact_id_by_uid(pool, **book, member);
      // A member without a local row, or whose lookup failed, is skipped.
      if (!id || !*id) continue;
      auto gone = co_await provider::hard_delete_contact(pool, **id);
      if (!gone) {
        logging::warn(kLabelTarget, "[GContacts] member contact {} not removed: {}", **id, gone.error());
        continue;
      }
      ++removed_contacts;
    }
  }
  logging::info(kLabelTarget, "[GContacts] label deleted {} ({:?}) contacts={} server404={} categories={} removed={}",
                label_id, name, delete_contacts, server_gone, cleaned, removed_contacts);
  // Success means the server side is settled; local steps that failed above appear in the log and
  // not in the result.
  co_return GResult<void>{};
}

}  // namespace brimlet::contacts::google_sync
