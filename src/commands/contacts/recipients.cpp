#include "commands/contacts/recipients.h"

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "account/main_resolver.h"
#include "contacts/company_recipients.h"
#include "contacts/name_resolve.h"
#include "contacts/suggest.h"
#include "db/sqlite.h"
#include "error/ipc_error.h"
#include "logging/log.h"
#include "mail/outbox/settle.h"
#include "mail/search/request_bounds.h"
#include "mime_parser/mail/text_util.h"
#include "platform/change_events.h"
#include "sync/imap_provider/received_feed.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::recipient";
using error::IpcError;
namespace suggest = brimlet::contacts::suggest;

IpcError suggestion_db_error(std::string text) { return IpcError::database_with_detail(std::move(text), std::string()); }

nlohmann::ordered_json recipient_item(const std::string& email, const std::optional<std::string>& name) {
  return nlohmann::ordered_json{{"email", email},
                                {"name", name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json(nullptr)},
                                {"avatar_url", nullptr}};
}

}  // namespace

void register_recipient_suggestions(Registry& registry) {
  registry.add_async(
      "recipients_get_recent",
      {required("accountId", ArgType::string), required("query", ArgType::string),
       required("limit", ArgType::unsigned_integer)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string account_id = args.string("accountId");
        const std::string query(mime_parser::mail::trim_unicode_ws(args.string("query")));
        const auto raw_limit = args.unsigned_integer("limit");
        if (raw_limit > 0xFFFFFFFFull) co_return std::unexpected(invalid_arg(args.command(), "limit", "out of range"));
        if (auto refused = brimlet::mail::search::check_query_text(query, "query")) co_return fail(*refused);
        logging::debug(kTarget, "[IPC recipients_get_recent] account_id={} query={:?} limit={}", account_id, query, raw_limit);
        auto found = co_await suggest::search_recent_recipients(call.state->pool, account_id, query,
                                                                static_cast<std::uint32_t>(raw_limit));
        if (!found) co_return fail(suggestion_db_error(found.error()));
        auto out = nlohmann::ordered_json::array();
        for (const auto& [email, name] : *found) out.push_back(recipient_item(email, name));
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "delete_recent_recipient", {required("accountId", ArgType::string), required("email", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string account_id = args.string("accountId");
        const std::string email = args.string("email");
        logging::debug(kTarget, "[IPC delete_recent_recipient] account_id={} email={}", account_id, email);
        auto conn = co_await call.state->pool->acquire();
        if (!conn) co_return fail(suggestion_db_error(conn.error().text()));
        auto removed = db::execute(conn->get(),
                                   db::Cached{"DELETE FROM suggest_contacts WHERE account_id = ?1 AND LOWER(email) = LOWER(?2)"},
                                   account_id, email);
        if (!removed) co_return fail(suggestion_db_error(removed.error().text()));
        conn->release();
        if (*removed > 0) platform::emit_scoped_on_handle_with(call.state->app_handle, "contacts", account_id, nullptr);
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

void register_recipient_names(Registry& registry) {
  registry.add_async(
      "resolve_recipient_names", {required("accountId", ArgType::string), required("emails", ArgType::array).of(ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        std::vector<std::string> emails;
        for (const auto& item : args.value("emails")) {
          if (!item.is_string()) co_return std::unexpected(invalid_arg(args.command(), "emails", "expected an array of strings"));
          // Each address is a query of the directories and of the backend's company directory.
          if (auto refused = brimlet::mail::search::check_query_text(item.get_ref<const std::string&>(), "emails"))
            co_return fail(*refused);
          emails.push_back(item.get<std::string>());
        }
        const std::string account_id = args.string("accountId");
        logging::debug(kTarget, "[IPC resolve_recipient_names] account_id={} count={}", account_id, emails.size());
        brimlet::contacts::name_resolve::ZephCompanyRecipientLookup lookup(
            brimlet::mail::mailbox_api::program_context(call.state->pool, call.state->app_handle));
        auto pairs = co_await brimlet::contacts::name_resolve::resolve_display_names(lookup, call.state->pool, account_id,
                                                                                     std::move(emails));
        auto out = nlohmann::ordered_json::array();
        for (const auto& [email, name] : pairs) out.push_back(recipient_item(email, name));
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "recipients_get_company",
      {required("accountId", ArgType::string), required("query", ArgType::string),
       required("limit", ArgType::unsigned_integer)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string account_id = args.string("accountId");
        const auto raw_limit = args.unsigned_integer("limit");
        if (raw_limit > 0xFFFFFFFFull) co_return std::unexpected(invalid_arg(args.command(), "limit", "out of range"));
        if (auto refused = brimlet::mail::search::check_query_text(args.string("query"), "query")) co_return fail(*refused);
        auto main = co_await account::main_resolver::ensure_main(call.state->pool, account_id);
        if (!main) co_return fail(main.error());
        auto found = co_await brimlet::contacts::company_recipients::fetch_company_recipients(
            brimlet::mail::mailbox_api::program_context(call.state->pool, call.state->app_handle), account_id,
            args.string("query"), static_cast<std::uint32_t>(raw_limit));
        if (!found) co_return fail(found.error());
        auto out = nlohmann::ordered_json::array();
        for (const auto& entry : *found) out.push_back(recipient_item(entry.email, entry.name));
        co_return out;
      },
      Needs::state);
}

void install_recipient_feeds() {
  sync::imap_provider::install_received_sink([](db::pool::PoolHandle pool, std::string account_id,
                                                std::vector<sync::imap_provider::ReceivedSender> senders)
                                                 -> asio::awaitable<std::expected<void, std::string>> {
    std::vector<suggest::RecipientItem> items;
    items.reserve(senders.size());
    for (auto& s : senders) items.push_back({std::move(s.email), std::move(s.name), std::move(s.at)});
    auto recorded = co_await suggest::upsert_recipients_batch(std::move(pool), std::move(account_id), std::move(items),
                                                              "received");
    co_return recorded;
  });
  brimlet::mail::outbox::install_collect_recipients([](db::pool::PoolHandle pool, std::string account_id,
                                    std::vector<std::pair<std::string, std::optional<std::string>>> recipients)
      -> asio::awaitable<bool> {
    auto stored = co_await suggest::collect_sent_recipients_and_maybe_cleanup(std::move(pool), std::move(account_id),
                                                                             std::move(recipients));
    co_return stored;
  });
}

}  // namespace brimlet::commands::contacts
