/*
 * Brings an account's stored labels and the categories of its contacts in line with Google's
 * contact groups. A reconcile lists the groups, writes the label cache when it differs, reads the
 * members of the user groups, turns that into a map from person to label names, and applies the
 * map to the contact rows. The order matters: the label transaction is committed before the member
 * request goes out, and a failed listing or member read ends the run before a contact row is
 * touched. Categories are derived data here, so a synced contact that is in no named group loses
 * them.
 */
#include <map>
#include <set>

#include "contacts/categories.h"
#include "contacts/google_sync/pass.h"
#include "contacts/storage.h"
#include "gmail/page_guard.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"

namespace brimlet::contacts::google_sync {
namespace {

constexpr const char* kGroupsTarget = "brimlet_desktop_lib::contacts::google_sync";
constexpr std::size_t kGroupPageCap = 50;
// Names per batchGet request; read_members cuts its list into chunks of this size.
constexpr std::size_t kGroupChunk = 200;
// Sent with the request as the member limit of a group. A group that counts more members than
// arrived is logged with this number.
constexpr std::uint32_t kMaxMembers = 25000;
using gmail::contacts::models::ContactGroup;

asio::awaitable<GResult<std::vector<ContactGroup>>> list_all_groups(const GooglePeopleClient& client) {
  // The whole listing is the unit of retry, not a single page. The list and the page token are
  // locals of the lambda, so an attempt after a rate limit starts at the first page with an empty
  // list and cannot add a group twice.
  auto listing = [&client]() -> asio::awaitable<GResult<std::vector<ContactGroup>>> {
    std::vector<ContactGroup> all;
    std::optional<std::string> page_token;
    // A listing cut short would take the groups it missed for deleted ones: one that does not end is refused.
    gmail::PageGuard pages("contactGroups.list", kGroupPageCap);
    while (true) {
      auto page = co_await client.list_contact_groups(page_token);
      if (!page) co_return std::unexpected(std::move(page.error()));
      for (auto& g : page->contact_groups) all.push_back(std::move(g));
      if (!page->next_page_token) break;
      // The guard sees a token before it is used for the next request, so a refusal ends the
      // listing with an error and no partial list reaches the caller.
      auto followed = pages.follow(*page->next_page_token);
      if (!followed) co_return std::unexpected(std::move(followed.error()));
      page_token = std::move(page->next_page_token);
    }
    co_return all;
  };
  gmail::retry::RateRetry how{"GContacts", "contactGroups.list", client.cancel_token()};
  auto done = co_await gmail::retry::retry_rate_limited_with(std::move(how), listing);
  co_return done;
}

asio::awaitable<GResult<std::vector<ContactGroup>>> read_members(const GooglePeopleClient& client,
                                                                 const std::vector<std::string>& names) {
  auto reading = [&client, &names]() -> asio::awaitable<GResult<std::vector<ContactGroup>>> {
    std::vector<ContactGroup> groups;
    for (std::size_t start = 0; start < names.size(); start += kGroupChunk) {
      // With 450 names the chunks are [0, 200), [200, 400) and [400, 450). As in the listing, a
      // retry repeats the chunks from the first one with an empty result.
      const auto end = std::min(names.size(), start + kGroupChunk);
      std::vector<std::string> chunk(names.begin() + static_cast<std::ptrdiff_t>(start),
                                     names.begin() + static_cast<std::ptrdiff_t>(end));
      auto batch = co_await client.batch_get_contact_groups(std::move(chunk), kMaxMembers);
      if (!batch) co_return std::unexpected(std::move(batch.error()));
      for (auto& entry : batch->responses) {
        // A name without a group in the answer is logged and left out; the other groups of the
        // chunk are still used.
        if (!entry.contact_group) {
          logging::warn(kGroupsTarget, "[GContacts] contactGroups.batchGet: no group for {:?}",
                        entry.requested_resource_name.value_or(""));
          continue;
        }
        auto& g = *entry.contact_group;
        if (static_cast<std::int64_t>(g.member_resource_names.size()) < g.member_count) {
          logging::warn(kGroupsTarget, "[GContacts] group {:?}: {} members, {} received (limit {})",
                        g.display_name().value_or(""), g.member_count, g.member_resource_names.size(), kMaxMembers);
        }
        groups.push_back(std::move(g));
      }
    }
    co_return groups;
  };
  gmail::retry::RateRetry how{"GContacts", "contactGroups.batchGet", client.cancel_token()};
  auto done = co_await gmail::retry::retry_rate_limited_with(std::move(how), reading);
  co_return done;
}

// Makes the book's cached labels equal to `named` and returns the rows inserted, renamed and
// deleted. It runs several statements and opens no transaction itself; the reconcile calls it
// inside an immediate one, so a failure between the upserts and the delete is not committed half
// done.
db::DbResult<std::int64_t> replace_contact_groups_on(db::Connection& conn, const std::string& book_id,
                                                     const std::string& account_id,
                                                     const std::vector<std::pair<std::string, std::string>>& named) {
  const std::string now = people_now();
  std::int64_t changed = 0;
  for (const auto& [resource, name] : named) {
    if (resource.empty()) continue;
    // The WHERE on the update keeps a label whose name is unchanged out of the count and leaves
    // its updated_at alone. The conflict target is book and resource name, so a rename on Google
    // updates the row it already has.
    auto done = db::execute(conn,
                            db::Cached{"INSERT INTO contact_groups (id, address_book_id, account_id, resource_name, "
                                       "name, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
                                       "ON CONFLICT(address_book_id, resource_name) DO UPDATE SET "
                                       "name = excluded.name, updated_at = excluded.updated_at "
                                       "WHERE contact_groups.name IS NOT excluded.name"},
                            book_id + ":" + resource, book_id, account_id, resource, name, now, now);
    if (!done) return std::unexpected(done.error());
    changed += *done;
  }
  // With no named group left, every cached label of the book goes. This branch also means the
  // statement built below has at least one placeholder in its list.
  if (named.empty()) {
    auto gone = db::execute(conn, "DELETE FROM contact_groups WHERE address_book_id = ?", book_id);
    if (!gone) return std::unexpected(gone.error());
    return changed + *gone;
  }
  std::string sql = "DELETE FROM contact_groups WHERE address_book_id = ? AND resource_name NOT IN (";
  // Three labels give "?,?,?". Parameter 1 is the book, so label i is bound at i + 2.
  for (std::size_t i = 0; i < named.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, book_id);
  for (std::size_t i = 0; i < named.size(); ++i) stmt->bind(static_cast<int>(i + 2), named[i].first);
  auto gone = stmt->run();
  if (!gone) return std::unexpected(gone.error());
  return changed + *gone;
}

// Whether writing the listing would change the book's stored labels: a label added, renamed or gone. An
// unchanged listing then costs one read and no write transaction (which would hold the store's write lock).
db::DbResult<bool> contact_groups_differ_on(db::Connection& conn, const std::string& book_id,
                                            const std::vector<std::pair<std::string, std::string>>& named) {
  // A resource listed twice keeps its last name, which is also what the upserts in
  // replace_contact_groups_on would leave behind. Empty resource names are skipped in both places.
  std::map<std::string, std::string> listed;
  for (const auto& [resource, name] : named) {
    if (!resource.empty()) listed.insert_or_assign(resource, name);
  }
  auto stmt = conn.prepare(db::Cached{"SELECT resource_name, name FROM contact_groups WHERE address_book_id = ?"});
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(book_id);
  std::size_t matched = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto it = listed.find(stmt->column_text(0));
    // A stored row that is not listed, or is listed under another name, settles the answer at
    // once.
    if (it == listed.end() || it->second != stmt->column_text(1)) return true;
    ++matched;
  }
  // Each stored row matched by now, so the counts differ just when a listed label has no row. With
  // three listed and two matched, one label is still to be added. This relies on a resource having
  // one row per book.
  return matched != listed.size();
}

}  // namespace

// Only rows that can change are read: those that hold categories (they may have to lose them) and the members,
// each by its key. A row with none that is no member derives none, so a large book with few labelled contacts is
// not read whole on every pass.
asio::awaitable<GResult<std::int64_t>> apply_category_snapshot(db::pool::PoolHandle pool, std::string book_id,
                                                               MembershipMap membership) {
  // Works in two phases: first both reads collect the rows whose categories would change, then the
  // updates run. No row is updated while the query over labelled rows is still being stepped.
  auto apply = [&](db::Connection& c) -> db::DbResult<std::int64_t> {
    struct Change {
      std::string id;
      std::optional<std::string> categories;
    };
    std::vector<Change> changes;
    std::set<std::string> seen;
    auto consider = [&](std::string id, const std::string& uid, std::optional<std::string> held) {
      // "people/" has seven characters, so eight is the shortest uid with something after the
      // prefix. Rows with another kind of uid keep their categories.
      if (uid.size() < 8 || !uid.starts_with("people/")) return;
      const auto it = membership.find(uid);
      // A contact that is missing from the map derives none, which is how a label removed on
      // Google is cleared from the row.
      std::optional<std::string> derived =
          it == membership.end() ? std::nullopt : categories::join_categories(it->second);
      // Compared here, so an unchanged book costs its reads and no write.
      if (derived != held) changes.push_back({std::move(id), std::move(derived)});
    };
    // INDEXED BY makes SQLite refuse the statement when that index cannot be used, so a schema
    // change shows up as an error here and not as a silent scan of the table.
    auto labelled = c.prepare(db::Cached{"SELECT id, uid, categories FROM raw_contacts INDEXED BY idx_raw_contacts_labelled "
                                         "WHERE address_book_id = ? AND deleted = 0 AND categories IS NOT NULL"});
    if (!labelled) return std::unexpected(labelled.error());
    labelled->bind_all(book_id);
    while (true) {
      auto row = labelled->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::string uid = labelled->column_text(1);
      consider(labelled->column_text(0), uid, labelled->column_optional_text(2));
      seen.insert(std::move(uid));
    }
    for (const auto& [uid, names] : membership) {
      // The first query has already compared this row; considering it again could queue the same
      // change twice.
      if (seen.contains(uid)) continue;
      auto member = c.prepare(db::Cached{"SELECT id, categories FROM raw_contacts WHERE address_book_id = ? AND uid = ? "
                                         "AND deleted = 0"});
      if (!member) return std::unexpected(member.error());
      member->bind_all(book_id, uid);
      auto row = member->step();
      if (!row) return std::unexpected(row.error());
      if (*row) consider(member->column_text(0), uid, member->column_optional_text(1));
    }
    std::int64_t changed = 0;
    for (const auto& ch : changes) {
      // IS NOT also compares NULL, so clearing categories works with the same statement, and a row
      // that already holds the value is not counted.
      auto done = db::execute(c, db::Cached{"UPDATE raw_contacts SET categories = ?1 WHERE id = ?2 AND categories IS NOT ?1"},
                              ch.categories, ch.id);
      if (!done) return std::unexpected(done.error());
      changed += *done;
    }
    return changed;
  };
  auto done = co_await people_on_connection(pool, apply);
  co_return done;
}

// Runs the full label pass for one book. Labels are cached before members are read, so a failed
// member read can leave new label names stored while the contacts keep their previous categories.
asio::awaitable<GResult<void>> reconcile_contact_groups(db::pool::PoolHandle pool, std::string account_id,
                                                        std::string book_id, const GooglePeopleClient& client) {
  auto groups = co_await list_all_groups(client);
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  std::vector<std::string> user_names;
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& g : *groups) {
    // Groups that are not user groups become neither labels nor categories.
    if (!g.is_user_group() || g.resource_name.empty()) continue;
    user_names.push_back(g.resource_name);
    // A user group without a display name is still asked for its members but yields no label, and
    // it is skipped again when the map is built.
    if (auto name = g.display_name()) named.emplace_back(g.resource_name, std::move(*name));
  }
  auto differ = [&](db::Connection& c) { return contact_groups_differ_on(c, book_id, named); };
  auto changed_labels = co_await people_on_connection(pool, differ);
  if (!changed_labels) co_return std::unexpected(std::move(changed_labels.error()));
  std::int64_t labels_written = 0;
  // The transaction lives inside this block, so the write lock is not held during the member
  // request that follows.
  if (*changed_labels) {
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return std::unexpected(GmailError::local(tx.error().text()));
    auto cache = replace_contact_groups_on(tx->conn(), book_id, account_id, named);
    if (!cache) co_return std::unexpected(GmailError::local(cache.error().text()));
    auto committed = tx->commit();
    if (!committed) co_return std::unexpected(GmailError::local(committed.error().text()));
    labels_written = *cache;
  }

  std::vector<ContactGroup> members;
  if (!user_names.empty()) {
    auto read = co_await read_members(client, user_names);
    // Leaving here is what protects the categories: going on with an empty map would clear them
    // from the synced contacts.
    if (!read) co_return std::unexpected(std::move(read.error()));
    members = std::move(*read);
  }
  // Turns groups with members into people with labels. Friends {a, b} and Work {a} become a:
  // [Friends, Work] and b: [Friends]. With no user groups the map stays empty, and the snapshot
  // then clears the labelled rows.
  MembershipMap membership;
  for (const auto& g : members) {
    if (!g.is_user_group()) continue;
    const auto name = g.display_name();
    if (!name) continue;
    for (const auto& person : g.member_resource_names) {
      if (!person.empty()) membership[person].push_back(*name);
    }
  }
  auto applied = co_await apply_category_snapshot(pool, book_id, std::move(membership));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  logging::info(kGroupsTarget, "[GContacts] account={} groups: {} user of {} listed, categories changed {}, labels changed {}",
                account_id, user_names.size(), groups->size(), *applied, labels_written);
  co_return GResult<void>{};
}

}  // namespace brimlet::contacts::google_sync
