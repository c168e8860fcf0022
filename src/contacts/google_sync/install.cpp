/*
 * Connects the Google contact code to the rest of the program by registering handlers for the
 * contact sync, the label edits and the neighbour sync. Both sync handlers run the same pass and
 * differ in how they return its counts. Pushes that were not confirmed travel in a separate
 * outcome object, so they reach the web UI whether the pass succeeds or fails. The label handlers
 * forward to the functions that do the work, except the one for group members, which builds its
 * own client and retries the request itself.
 */
#include <nlohmann/json.hpp>

#include "contacts/google_sync/pass.h"
#include "gmail/rate_retry.h"
#include "sync/neighbours.h"

namespace brimlet::contacts::google_sync {
namespace {

// The web UI hears of each contact whose push was not confirmed, as of a failed DAV push.
void report_unconfirmed(const platform::AppHandle& app, const std::vector<PushFailure>& failed) {
  // One event is sent per failed contact, with the operation name in its own field and inside the
  // message. The status is 0 in each of them.
  for (const auto& f : failed) {
    (void)app.emit_all("db:contact_sync_failed",
                       nlohmann::ordered_json{{"contact_id", f.contact_id},
                                              {"op", f.op},
                                              {"status", 0},
                                              {"message", "error.contacts.push_not_confirmed: Google did not "
                                                          "confirm the " + f.op + "; a later pass sends it again"}});
  }
}

}  // namespace

void install_google_contact_sync() {
  install_sync_all([](db::pool::PoolHandle pool, platform::AppHandle app, std::string account_id,
                      rt::CancellationToken token) -> asio::awaitable<std::expected<SyncCounts, std::string>> {
    PushOutcome pushes;
    auto done = co_await run_google_pass(std::move(pool), std::move(account_id), std::move(token), &pushes);
    // Reported before the result is checked, because a pass that ends in an error may already have
    // recorded failed pushes. It must also come before the counts are built, since that moves the
    // list away.
    report_unconfirmed(app, pushes.failed);
    if (!done) co_return std::unexpected(done.error());
    co_return SyncCounts{done->first, done->second, pushes.pushed, std::move(pushes.failed)};
  });
  install_create_label([](db::pool::PoolHandle pool, std::string account_id,
                          std::string name) -> asio::awaitable<std::expected<CreatedLabel, gmail::GmailError>> {
    auto done = co_await create_label_on_google(std::move(pool), std::move(account_id), std::move(name));
    co_return done;
  });
  install_label_writes(
      [](db::pool::PoolHandle pool, std::string account_id, std::string label_id,
         std::string name) -> asio::awaitable<std::expected<std::string, gmail::GmailError>> {
        auto done = co_await rename_label_on_google(std::move(pool), std::move(account_id), std::move(label_id),
                                                    std::move(name));
        co_return done;
      },
      [](db::pool::PoolHandle pool, std::string account_id, std::string label_id,
         bool delete_contacts) -> asio::awaitable<std::expected<void, gmail::GmailError>> {
        auto done = co_await delete_label_on_google(std::move(pool), std::move(account_id), std::move(label_id),
                                                    delete_contacts);
        co_return done;
      },
      [](db::pool::PoolHandle pool, std::string account_id, std::string group, std::vector<std::string> add,
         std::vector<std::string> remove) -> asio::awaitable<std::expected<std::string, gmail::GmailError>> {
        auto made = co_await client(pool, account_id);
        if (!made) co_return std::unexpected(std::move(made.error()));
        const GooglePeopleClient people = std::move(*made);
        // Group and lists are captured by copy and the client by reference, so the call can be
        // made again after a rate limit. The client is a local of this coroutine and outlives the
        // awaited retry.
        auto modify = [&people, group, add, remove]() { return people.modify_contact_group_members(group, add, remove); };
        gmail::retry::RateRetry how{"GContacts", "contactGroups.members.modify", std::nullopt};
        auto answer = co_await gmail::retry::retry_rate_limited_with(std::move(how), modify);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        // The caller receives Google's answer as JSON text, unparsed.
        co_return answer->dump();
      });
  sync::neighbours::get().google_contacts =
      [](db::pool::PoolHandle pool, std::string account_id, sync::neighbours::OptApp app,
         rt::CancellationToken token) -> asio::awaitable<std::expected<sync::neighbours::DomainCounts, std::string>> {
    PushOutcome pushes;
    auto done = co_await run_google_pass(std::move(pool), std::move(account_id), std::move(token), &pushes);
    // The app handle is optional on this path; without one the failures are not announced, but the
    // counts are returned all the same.
    if (app) report_unconfirmed(*app, pushes.failed);
    if (!done) co_return std::unexpected(done.error());
    sync::neighbours::DomainCounts counts;
    // The pass returns a pair: its first number becomes the collections, its second the items.
    counts.collections = static_cast<std::uint64_t>(done->first);
    counts.items = static_cast<std::uint64_t>(done->second);
    co_return counts;
  };
}

}  // namespace brimlet::contacts::google_sync
