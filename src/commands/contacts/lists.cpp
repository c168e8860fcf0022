/*
 * Answers the contact screen's reading commands and starts a contact sync on request. Lists and
 * searches read through the pool, and storage errors are split into key and detail on their way
 * out. A sync takes one of two paths: a Gmail account is pulled to the end within the command,
 * while another account joins a pass shared per account that may outlive the answer. Because of
 * that, the shared pass sends its own failure and change events, and the command sends an extra
 * change event only when it answers early.
 */
#include "commands/contacts/lists.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "caldav/user_passes.h"
#include "app/app_state.h"
#include "commands/contacts/background.h"
#include "commands/contacts/image_file.h"
#include "commands/dav_sync_failure.h"
#include "contacts/google_sync.h"
#include "contacts/provider.h"
#include "contacts/search.h"
#include "contacts/storage.h"
#include "contacts/sync.h"
#include "db/encryption.h"
#include "error/failure_kind.h"
#include "error/ipc_error.h"
#include "logging/log.h"
#include "mail/search/request_bounds.h"
#include "mime_parser/mail/text_util.h"
#include "platform/change_events.h"
#include "rt/task.h"
#include "settings/orchestrator.h"
#include "sync/locks.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
using error::IpcError;
namespace provider = brimlet::contacts::provider;
namespace search = brimlet::contacts::search;
namespace storage = brimlet::contacts::storage;

// Wraps the error as a command failure as well, so a handler can return the result directly.
std::unexpected<CommandError> lists_keyed_fail(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return fail(keyed.detail ? IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail))
                           : IpcError::internal(std::move(keyed.key)));
}

std::string optional_notation(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

// Trimmed; blank counts as absent.
std::optional<std::string> trimmed_filter(const std::optional<std::string>& v) {
  // "  Work " becomes "Work", while "   " becomes no filter at all rather than one that matches
  // nothing.
  if (!v) return std::nullopt;
  std::string t(mime_parser::mail::trim_unicode_ws(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

asio::awaitable<Outcome> list_contacts_body(CallContext call, Args args) {
  const std::string account_id = args.string("accountId");
  const auto query = args.opt_string("query");
  const auto category = args.opt_string("category");
  const auto book = args.opt_string("addressBookId");
  const auto raw_limit = args.opt_unsigned_integer("limit");
  // Checked before the cast below, which would wrap: 4294967295 passes, but 4294967296 would turn
  // into a limit of 0.
  if (raw_limit && *raw_limit > 0xFFFFFFFFull) co_return std::unexpected(invalid_arg(args.command(), "limit", "out of range"));
  if (query)
    if (auto refused = brimlet::mail::search::check_query_text(*query, "query")) co_return fail(*refused);
  const std::optional<std::uint32_t> limit =
      raw_limit ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*raw_limit)) : std::nullopt;
  logging::debug(kTarget, "[IPC list_contacts] account_id={} query={} category={} address_book_id={} limit={}", account_id,
                 optional_notation(query), optional_notation(category), optional_notation(book),
                 limit ? "Some(" + std::to_string(*limit) + ")" : std::string("None"));
  provider::ListFilter filter{trimmed_filter(category), trimmed_filter(book)};
  std::vector<provider::ContactListItem> items;
  // Searching needs a query that is not blank and also yields a match expression. Without either,
  // the command falls back to the plain list instead of returning no contacts.
  const bool searching = query && !mime_parser::mail::trim_unicode_ws(*query).empty() &&
                         !search::match_expression(*query).empty();
  if (searching) {
    auto found = co_await search::search_contacts(call.state->pool, account_id, *query, filter, limit);
    if (!found) co_return lists_keyed_fail(found.error());
    items = std::move(*found);
  } else {
    auto listed = co_await provider::list_contacts(call.state->pool, account_id, filter);
    if (!listed) co_return lists_keyed_fail(listed.error());
    items = std::move(*listed);
  }
  // The plain list is fetched without a limit, so it is cut here; a search was already given the
  // limit. A limit of 0 gives an empty list, and no limit keeps everything.
  if (limit && items.size() > *limit) items.resize(*limit);
  co_return provider::to_json(items);
}

using CardDavResult = std::expected<brimlet::contacts::sync::SyncCounts, caldav::errors::DavFailure>;

// One registry for the whole process, keyed by account id in join. It is never freed, so a pass
// still running while the process exits does not find it destroyed.
caldav::UserPasses<CardDavResult>& user_passes() {
  static auto* passes = new caldav::UserPasses<CardDavResult>;
  return *passes;
}

// The CardDAV branch whole, as it runs on after the answer when the server is slow: the settings pull, the pass,
// its failure event and the change event.
asio::awaitable<CardDavResult> carddav_sync_and_tell(std::shared_ptr<const app::AppState> state, std::string account_id,
                                                     rt::CancellationToken token,
                                                     std::shared_ptr<caldav::PassProgress> progress) {
  // Settings come before contacts, and a failed pull is only logged: the contact pass runs either
  // way.
  if (state->settings_sync) {
    const std::string settings_step = "synced settings";
    // The step is named before the pull and marked reached after it, even on failure, so that an
    // answer falling due in between can list it as unreached and a later one does not.
    progress->reaching(settings_step);
    auto pulled = co_await state->settings_sync->run_pull(account_id);
    if (!pulled) logging::warn(kTarget, "[IPC] sync_contacts_cmd: settings pull 실패 (계속 진행): {}", pulled.error());
    progress->reached(settings_step);
  }
  auto synced = co_await brimlet::contacts::sync::sync_all(account_id, state->app_handle, state->pool, token, progress);
  // A cancelled pass is no failure to tell the user about; it is recognised by this marker in the
  // error text.
  if (!synced && synced.error().text.find("sync.cancelled:") == std::string::npos)
    emit_contact_sync_failed(state->app_handle, account_id, "pull", synced.error());
  // Sent after a failed or cancelled pass too, so that contacts stored before it stopped still
  // show up.
  platform::emit_scoped_on_handle_with(state->app_handle, "contacts", account_id, nullptr);
  co_return synced;
}

// `unreached`: what the pass had not reached when the answer was due (it goes on in the background).
nlohmann::ordered_json contact_sync_answer(std::int64_t books, std::int64_t contacts,
                                           std::vector<std::string> unreached = {}) {
  return nlohmann::ordered_json{
      {"address_books_synced", books}, {"contacts_synced", contacts}, {"unreached", std::move(unreached)}};
}

asio::awaitable<Outcome> sync_contacts_body(CallContext call, Args args) {
  const std::string account_id = args.string("accountId");
  logging::debug(kTarget, "[IPC sync_contacts] account_id={}", account_id);
  // Taken once up front, so that both the Gmail pull and the CardDAV pass stop on the account's
  // own token.
  auto token = brimlet::sync::locks::account_cancel_token(account_id);
  const bool gmail = co_await account::manager::is_gmail_account(call.state->pool, account_id);
  if (gmail) {
    // Awaited without an answer bound, unlike the pass below: the counts returned for Gmail are
    // those of a finished pull.
    auto synced = co_await brimlet::contacts::google_sync::sync_all(call.state->pool, call.state->app_handle, account_id, token);
    // As for a calendar pull, the account stands for the contacts a failed pull did not bring.
    if (!synced && synced.error().find("sync.cancelled:") == std::string::npos)
      emit_contact_sync_failed(call.state->app_handle, account_id, "pull", caldav::errors::no_answer(synced.error()));
    platform::emit_scoped_on_handle_with(call.state->app_handle, "contacts", account_id, nullptr);
    // A server that refused the pull is a network failure, not a fault of the core.
    if (!synced) co_return fail(error::from_keyed_failure(synced.error()));
    co_return contact_sync_answer(synced->books, synced->pulled);
  }
  // A CardDAV server answers the user within one request limit and a few seconds; a pass still running then goes
  // on in the background.
  // A pass that still waits for its turn stands for this press too; else one is queued behind the one under way.
  const auto run = [state = call.state, account_id, token](std::shared_ptr<caldav::PassProgress> progress) {
    // The lambda holds its own copies of the state, the id and the token, because the pass can go
    // on after this command has returned and its locals are gone.
    return carddav_sync_and_tell(state, account_id, token, std::move(progress));
  };
  auto pass = user_passes().join(account_id, run, "user contact sync");
  const auto& progress = pass->progress();
  // The result has three layers. An empty outer one means the time bound came first, an empty
  // middle one means the pass ended without a result, and the innermost holds either the counts or
  // the failure. They must be unwrapped in that order.
  auto joined = co_await pass->result_within(caldav::user_sync_answer_bound());
  if (!joined) {
    // Lets the screen load what the pass has stored so far; carddav_sync_and_tell sends the event
    // again once the pass ends.
    platform::emit_scoped_on_handle_with(call.state->app_handle, "contacts", account_id, nullptr);
    auto so_far = progress->snapshot();
    logging::warn(kTarget, "[IPC] sync_contacts_cmd 응답 한도 도달 — 백그라운드 계속: account={} 미도달={}", account_id,
                  fmt::join(so_far.unreached, ", "));
    // Not an error: the counts are the progress up to now, with the remaining steps named. If 2
    // books and 40 contacts were counted, the answer says 2 and 40 while the pass continues.
    co_return contact_sync_answer(static_cast<std::int64_t>(so_far.collections), so_far.first,
                                  std::move(so_far.unreached));
  }
  if (!*joined) co_return fail(IpcError::internal(std::string(error::kUnknownKey)));
  auto synced = std::move(**joined);
  // The pass has already sent its failure event, so only the command's own answer is made here,
  // from the error text and how far the pass got.
  if (!synced) co_return fail(failed_sync_answer(synced.error().text, progress->snapshot()));
  // A re-push the server still holds goes on after the pass: named as not reached yet.
  co_return contact_sync_answer(synced->address_books, synced->contacts, progress->snapshot().unreached);
}

}  // namespace

void register_contact_lists(Registry& registry) {
  registry.add_async("list_contacts_cmd",
                     {required("accountId", ArgType::string), optional("query", ArgType::string),
                      optional("category", ArgType::string), optional("addressBookId", ArgType::string),
                      optional("limit", ArgType::unsigned_integer)},
                     list_contacts_body, Needs::state);

  registry.add_async(
      "list_contact_categories_cmd", {required("accountId", ArgType::string), optional("addressBookId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string account_id = args.string("accountId");
        const auto book = args.opt_string("addressBookId");
        logging::debug(kTarget, "[IPC list_contact_categories] account_id={} address_book_id={}", account_id,
                       optional_notation(book));
        auto counts = co_await search::list_contact_categories(call.state->pool, account_id, book);
        if (!counts) co_return lists_keyed_fail(counts.error());
        auto out = nlohmann::ordered_json::array();
        for (const auto& c : *counts) out.push_back(nlohmann::ordered_json{{"name", c.name}, {"count", c.count}});
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "search_contacts_cmd", {required("query", ArgType::string), optional("limit", ArgType::unsigned_integer)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string query = args.string("query");
        const auto raw_limit = args.opt_unsigned_integer("limit");
        // The same bound as in list_contacts_body, again ahead of the narrowing cast.
        if (raw_limit && *raw_limit > 0xFFFFFFFFull) co_return std::unexpected(invalid_arg(args.command(), "limit", "out of range"));
        if (auto refused = brimlet::mail::search::check_query_text(query, "query")) co_return fail(*refused);
        const std::optional<std::uint32_t> limit =
            raw_limit ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*raw_limit)) : std::nullopt;
        // The {:?} form quotes and escapes the query, so a line break in it cannot split the log
        // entry.
        logging::debug(kTarget, "[IPC search_contacts] query={:?} limit={}", query,
                       limit ? "Some(" + std::to_string(*limit) + ")" : std::string("None"));
        // No fallback to a plain list here, and no cut afterwards: the search itself is given the
        // limit.
        auto found = co_await search::search_contacts_all_accounts(call.state->pool, query, limit);
        if (!found) co_return lists_keyed_fail(found.error());
        co_return provider::to_json(*found);
      },
      Needs::state);

  registry.add_async("sync_contacts_cmd", {required("accountId", ArgType::string)}, sync_contacts_body, Needs::state);

  registry.add_async(
      "set_address_book_sync_cmd", {required("bookId", ArgType::string), required("enabled", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string book = args.string("bookId");
        const bool enabled = args.boolean("enabled");
        logging::debug(kTarget, "[IPC set_address_book_sync] book_id={} enabled={}", book, enabled);
        // The command knows only the book, so storage returns the id of the account it belongs to,
        // which the change event needs.
        auto account = co_await storage::set_address_book_sync(call.state->pool, book, enabled);
        if (!account) co_return lists_keyed_fail(account.error());
        platform::emit_scoped_on_handle_with(call.state->app_handle, "contacts", *account, nullptr);
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "get_contact_photo_cmd", {required("contactId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string id = args.string("contactId");
        logging::debug(kTarget, "[IPC get_contact_photo] contact_id={}", id);
        auto photo = co_await storage::get_contact_photo(call.state->pool, id);
        if (!photo) co_return lists_keyed_fail(photo.error());
        // A failed read was answered above; a contact without a photo is a normal case and gives
        // null.
        if (!*photo) co_return nlohmann::ordered_json(nullptr);
        co_return nlohmann::ordered_json{{"base64", db::encryption::encode_base64((*photo)->first, true)},
                                         {"mime", (*photo)->second.value_or("image/jpeg")}};
      },
      Needs::state);

  // The one command here registered without Needs::state, as it reads a file and uses neither the
  // pool nor the app handle. The path is checked inside read_image_file, not in this handler.
  registry.add_async(
      "read_image_file_cmd",
      {required("filePath", ArgType::path).with_note("a PNG, JPEG, GIF or WebP file").with_example(R"("/tmp/brimlet-examples/photo.png")")},
      [](CallContext, Args args) -> asio::awaitable<Outcome> {
        auto image = co_await read_image_file(args.string("filePath"));
        if (!image) co_return fail(image.error());
        co_return nlohmann::ordered_json{{"base64", std::move(image->base64)}, {"mime", std::move(image->mime)}};
      });
}

}  // namespace brimlet::commands::contacts
