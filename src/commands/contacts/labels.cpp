/*
 * Serves the label commands for Gmail accounts and refuses them for other accounts. A command
 * passes the account gate first, then, where it names existing labels, the check that they belong
 * to the account, and only then calls the Google side. A change event for the account follows a
 * successful write, so screens reload. Setting a contact's labels compares the wanted groups with
 * those its stored category text stands for, sends the difference one group at a time, and
 * rewrites the text last. That text is thus both the starting point of the next comparison and the
 * record that the server calls went through.
 */
#include "commands/contacts/labels.h"

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "app/app_state.h"
#include "commands/contacts/checks.h"
#include "contacts/categories.h"
#include "contacts/google_sync.h"
#include "contacts/storage.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/change_events.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
using error::IpcError;
using gmail::GmailError;
namespace storage = brimlet::contacts::storage;
namespace gs = brimlet::contacts::google_sync;
using Done = std::expected<void, IpcError>;

// Storage errors arrive as one string holding a message key and perhaps a detail; the two are
// split so that the detail does not end up inside the key.
IpcError label_keyed_internal(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return keyed.detail ? IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail))
                      : IpcError::internal(std::move(keyed.key));
}

// Text for error details only: ids a and b become ["a", "b"], and no ids become []. Quotes inside
// an id are not escaped, so this is not JSON to parse.
std::string label_list_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
  return out + "]";
}

// One yes or no covers the whole list, so the caller's detail has to name the ids. A failed query
// is an internal error, while a label of another account is a validation error.
asio::awaitable<Done> ensure_labels_owned(db::pool::PoolHandle pool, const std::string& account_id,
                                          std::vector<std::string> ids, std::string detail) {
  auto owned = co_await storage::contact_groups_belong_to_account(pool, account_id, std::move(ids));
  if (!owned) co_return std::unexpected(label_keyed_internal(owned.error()));
  if (!*owned) co_return std::unexpected(IpcError::validation_with_detail("error.contacts.label_account_mismatch", detail));
  co_return Done{};
}

// The part of a contact row that a label write needs; categories is empty when the column is NULL.
struct LabelledContact {
  std::string uid, address_book_id;
  std::optional<std::string> categories;
};

// A contact marked deleted counts as not found, the same as an unknown id. The connection handle
// lives only inside this function, so it is not held while write_membership waits for the group
// calls.
asio::awaitable<std::expected<LabelledContact, GmailError>> read_labelled_contact(db::pool::PoolHandle pool,
                                                                                 std::string contact_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(GmailError::local(conn.error().text()));
  auto stmt = conn->get().prepare(db::Cached{"SELECT uid, address_book_id, categories FROM raw_contacts WHERE id = ? AND deleted = 0"});
  if (!stmt) co_return std::unexpected(GmailError::local(stmt.error().text()));
  stmt->bind_all(contact_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(GmailError::local(row.error().text()));
  if (!*row) co_return std::unexpected(GmailError::of(GmailError::Kind::not_found, "연락처 없음: " + contact_id));
  // The column numbers follow the order of the SELECT list above; change both together.
  co_return LabelledContact{stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2)};
}

// Steps after the checks; any failure leaves the category text as it was.
asio::awaitable<std::expected<void, GmailError>> write_membership(ContactServices s, std::string account_id,
                                                                  std::string contact_id,
                                                                  std::vector<std::string> label_ids) {
  auto contact = co_await read_labelled_contact(s.pool, contact_id);
  if (!contact) co_return std::unexpected(contact.error());
  // The uid is what gets sent as the group member, so it must be a server name. "people/" is 7
  // characters long and at least one more must follow: "people/c1" passes, while "people/" or a
  // locally made uid is refused before any group call.
  if (!contact->uid.starts_with("people/") || contact->uid.size() <= 7) {
    co_return std::unexpected(GmailError::of(GmailError::Kind::not_found, "연락처가 서버에 아직 동기화되지 않음: " + contact_id));
  }
  auto labels = co_await storage::list_contact_groups_by_account(s.pool, account_id);
  if (!labels) co_return std::unexpected(GmailError::local(labels.error()));
  // The present membership is derived from the category text by matching its names against the
  // account's stored groups; the server is not asked for it.
  const auto current =
      gs::resolve_names_to_groups(brimlet::contacts::categories::split_categories(contact->categories), *labels);
  // With current groups A and B and wanted groups B and C, add holds C and remove holds A; B needs
  // no call.
  const auto diff = gs::diff_membership(current, label_ids);
  // Nothing to change is a success: no group call is made and the category text is not rewritten.
  if (diff.add.empty() && diff.remove.empty()) {
    logging::debug(kTarget, "[GContacts] account={} contact={} 라벨 변경 없음 — 그룹 API 호출 0회", account_id, contact_id);
    co_return std::expected<void, GmailError>{};
  }
  // Additions go before removals, so a failure between the two leaves the contact in too many
  // groups rather than in too few. Calls that already succeeded are not undone. As the category
  // text is unchanged then, a repeated request starts from the same old membership and sends those
  // groups again.
  for (const auto& group : diff.add) {
    std::vector<std::string> add{contact->uid};
    std::vector<std::string> none;
    auto answer = co_await gs::modify_contact_group_members(s.pool, account_id, group, std::move(add), std::move(none));
    if (!answer) co_return std::unexpected(answer.error());
    // A call that succeeds can still report members it did not find, so the answer itself is
    // checked before the group counts as done.
    if (auto found = gs::ensure_members_found(*answer, group); !found) co_return std::unexpected(found.error());
  }
  for (const auto& group : diff.remove) {
    std::vector<std::string> none;
    std::vector<std::string> remove{contact->uid};
    auto answer = co_await gs::modify_contact_group_members(s.pool, account_id, group, std::move(none), std::move(remove));
    if (!answer) co_return std::unexpected(answer.error());
    if (auto found = gs::ensure_members_found(*answer, group); !found) co_return std::unexpected(found.error());
  }
  // Built from the whole wanted list, not from the difference, and stored only now that each group
  // call has succeeded. Writing it earlier would make the next comparison believe in a membership
  // the server may not have.
  auto text = brimlet::contacts::categories::join_categories(gs::resolve_groups_to_names(label_ids, *labels));
  auto set = co_await storage::set_derived_categories(s.pool, contact_id, std::move(text));
  if (!set) co_return std::unexpected(GmailError::local(set.error()));
  logging::info(kTarget, "[GContacts] account={} contact={} 라벨 쓰기 완료: 추가 {}개 / 제거 {}개 (book={})", account_id,
                contact_id, diff.add.size(), diff.remove.size(), contact->address_book_id);
  co_return std::expected<void, GmailError>{};
}

// Throws on an element that is not a string, so the caller has to check the array first, as
// set_contact_labels_cmd does.
std::vector<std::string> texts_of(const nlohmann::json& value) {
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

asio::awaitable<Done> ensure_label_write_supported(db::pool::PoolHandle pool, std::string account_id) {
  auto provider = co_await account::manager::try_provider_of(pool, account_id);
  // The provider comes as a result around an optional: the value "gmail" passes, and an empty
  // optional means there is no such account. What is left, another provider or a failed lookup,
  // ends in the unsupported error.
  if (provider && *provider == std::optional<std::string>("gmail")) co_return Done{};
  if (provider && !*provider) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
  co_return std::unexpected(IpcError::validation_with_detail("error.contacts.label_write_unsupported", "account=" + account_id));
}

asio::awaitable<Done> set_contact_labels(ContactServices s, std::string account_id, std::string contact_id,
                                         std::vector<std::string> label_ids) {
  logging::debug(kTarget, "[IPC set_contact_labels] account_id={} contact_id={} labels={}", account_id, contact_id,
                 label_ids.size());
  // The checks run from account to contact to labels, and all of them come before the first server
  // call, so a refused request changes nothing.
  auto gate = co_await ensure_label_write_supported(s.pool, account_id);
  if (!gate) co_return std::unexpected(gate.error());
  auto owned = co_await ensure_contact_owned_by(s.pool, contact_id, account_id);
  if (!owned) co_return std::unexpected(owned.error());
  std::string detail = "account=" + account_id + " labels=" + label_list_text(label_ids);
  // The ids are copied here because write_membership still needs them; they are moved only on that
  // last use.
  auto labels_owned = co_await ensure_labels_owned(s.pool, account_id, label_ids, std::move(detail));
  if (!labels_owned) co_return std::unexpected(labels_owned.error());
  auto written = co_await write_membership(s, account_id, contact_id, std::move(label_ids));
  if (!written) {
    logging::error(kTarget, "[GContacts] account={} contact={} 라벨 쓰기 실패: {}", account_id, contact_id,
                   written.error().display());
    // Each kind of failure, also a contact that is not synced yet, reaches the user under this one
    // key; the detail text tells them apart.
    co_return std::unexpected(IpcError::internal_with_detail("error.contacts.label_write_failed", written.error().display()));
  }
  // Sent also when the labels already matched and nothing was written.
  platform::emit_scoped_on_handle_with(s.app, "contacts", account_id, nullptr);
  co_return Done{};
}

void register_contact_labels(Registry& registry) {
  registry.add_async(
      "list_contact_labels_cmd", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string account_id = args.string("accountId");
        logging::debug(kTarget, "[IPC list_contact_labels] account_id={}", account_id);
        // Listing passes the same gate as writing, so an account of another provider gets an error
        // here, not an empty list.
        auto gate = co_await ensure_label_write_supported(call.state->pool, account_id);
        if (!gate) co_return fail(gate.error());
        auto labels = co_await storage::list_contact_groups_by_account(call.state->pool, account_id);
        if (!labels) co_return fail(IpcError::internal_with_detail(std::string(error::kUnknownKey), labels.error()));
        auto out = nlohmann::ordered_json::array();
        for (const auto& [id, name] : *labels) out.push_back(nlohmann::ordered_json{{"id", id}, {"name", name}});
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "create_contact_label_cmd", {required("accountId", ArgType::string), required("name", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string account_id = args.string("accountId");
        const std::string name = args.string("name");
        logging::debug(kTarget, "[IPC create_contact_label] account_id={} name={}", account_id, name);
        auto gate = co_await ensure_label_write_supported(call.state->pool, account_id);
        if (!gate) co_return fail(gate.error());
        auto made = co_await gs::create_label(call.state->pool, account_id, name);
        if (!made) {
          // A name already in use is something the user can correct, so it is answered as a
          // validation error and not logged as a failure.
          if (gs::is_duplicate_group_name(made.error())) co_return fail(IpcError::validation("error.contacts.label_duplicate_name"));
          logging::error(kTarget, "[GContacts] account={} 라벨 생성 실패: name={} 원인={}", account_id, name, made.error().display());
          co_return fail(IpcError::internal_with_detail("error.contacts.label_create_failed", made.error().display()));
        }
        platform::emit_scoped_on_handle_with(call.state->app_handle, "contacts", account_id, nullptr);
        // The answer carries the name that create_label returned, not the text that was typed in.
        co_return nlohmann::ordered_json{{"id", made->resource_name}, {"name", made->name}};
      },
      Needs::state);

  registry.add_async(
      "rename_contact_label_cmd",
      {required("accountId", ArgType::string), required("labelId", ArgType::string), required("name", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string account_id = args.string("accountId");
        const std::string label = args.string("labelId");
        const std::string name = args.string("name");
        logging::debug(kTarget, "[IPC rename_contact_label] account_id={} label_id={} name={}", account_id, label, name);
        auto gate = co_await ensure_label_write_supported(call.state->pool, account_id);
        if (!gate) co_return fail(gate.error());
        // The ownership check takes a list, so the single label is wrapped. It must precede the
        // rename, or an id from another account would be sent to the server under this one.
        std::vector<std::string> ids{label};
        std::string detail = "account=" + account_id + " label=" + label;
        auto owned = co_await ensure_labels_owned(call.state->pool, account_id, std::move(ids), std::move(detail));
        if (!owned) co_return fail(owned.error());
        auto renamed = co_await gs::rename_label(call.state->pool, account_id, label, name);
        if (!renamed) {
          if (gs::is_duplicate_group_name(renamed.error())) co_return fail(IpcError::validation("error.contacts.label_duplicate_name"));
          logging::error(kTarget, "[GContacts] account={} 라벨 이름 변경 실패: label={} 원인={}", account_id, label,
                         renamed.error().display());
          co_return fail(IpcError::internal_with_detail("error.contacts.label_rename_failed", renamed.error().display()));
        }
        platform::emit_scoped_on_handle_with(call.state->app_handle, "contacts", account_id, nullptr);
        // The id stays the same through a rename, while the name is again the one that came back
        // from the call.
        co_return nlohmann::ordered_json{{"id", label}, {"name", *renamed}};
      },
      Needs::state);

  registry.add_async(
      "delete_contact_label_cmd",
      {required("accountId", ArgType::string), required("labelId", ArgType::string),
       required("deleteContacts", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string account_id = args.string("accountId");
        const std::string label = args.string("labelId");
        const bool delete_contacts = args.boolean("deleteContacts");
        logging::debug(kTarget, "[IPC delete_contact_label] account_id={} label_id={} delete_contacts={}", account_id,
                       label, delete_contacts);
        auto gate = co_await ensure_label_write_supported(call.state->pool, account_id);
        if (!gate) co_return fail(gate.error());
        std::vector<std::string> ids{label};
        std::string detail = "account=" + account_id + " label=" + label;
        // Checked before the delete, since that call cannot be taken back from here.
        auto owned = co_await ensure_labels_owned(call.state->pool, account_id, std::move(ids), std::move(detail));
        if (!owned) co_return fail(owned.error());
        // The flag goes through unchanged; the choice about the label's contacts is carried out
        // inside delete_label.
        auto gone = co_await gs::delete_label(call.state->pool, account_id, label, delete_contacts);
        if (!gone) {
          logging::error(kTarget, "[GContacts] account={} 라벨 삭제 실패: label={} deleteContacts={} 원인={}", account_id,
                         label, delete_contacts, gone.error().display());
          co_return fail(IpcError::internal_with_detail("error.contacts.label_delete_failed", gone.error().display()));
        }
        platform::emit_scoped_on_handle_with(call.state->app_handle, "contacts", account_id, nullptr);
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "set_contact_labels_cmd",
      {required("accountId", ArgType::string), required("contactId", ArgType::string),
       required("labelIds", ArgType::array).of(ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // This loop lets texts_of convert the array without throwing. A bad element is reported as
        // an invalid argument before any database work; labelIds [1] stops here.
        for (const auto& item : args.value("labelIds")) {
          if (!item.is_string()) co_return std::unexpected(invalid_arg(args.command(), "labelIds", "expected an array of strings"));
        }
        ContactServices services{call.state->pool, call.state->app_handle};
        auto done = co_await set_contact_labels(services, args.string("accountId"), args.string("contactId"),
                                                texts_of(args.value("labelIds")));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands::contacts
