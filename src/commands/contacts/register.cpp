// The contact commands of this area: create, edit and delete, the .vcf preview, import and export, and the three
// reads that show what is stored (the account's address books, one contact, the contact behind an address).
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/contacts/create.h"
#include "commands/contacts/edit.h"
#include "commands/contacts/history.h"
#include "commands/contacts/labels.h"
#include "commands/contacts/lists.h"
#include "commands/contacts/recipients.h"
#include "commands/contacts/requests.h"
#include "commands/contacts/vcf_export_cmd.h"
#include "commands/contacts/vcf_files.h"
#include "commands/contacts/vcf_import_cmd.h"
#include "commands/records/contacts.h"
#include "contacts/models.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "error/ipc_error.h"
#include "logging/log.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
using error::IpcError;
namespace store = brimlet::contacts::storage;

std::unexpected<CommandError> internal_keyed_fail(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return fail(keyed.detail ? IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail))
                           : IpcError::internal(std::move(keyed.key)));
}

// An array argument of texts; anything else in it refuses the call like a wrong type.
std::expected<std::vector<std::string>, CommandError> text_list(const Args& args, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& item : args.value(key)) {
    if (!item.is_string()) return std::unexpected(invalid_arg(args.command(), key, "expected an array of strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

commands::contacts::ContactServices services_of(const CallContext& call) {
  return {call.state->pool, call.state->app_handle};
}

}  // namespace

void register_contacts(Registry& registry) {
  commands::contacts::register_contact_lists(registry);
  commands::contacts::register_contact_labels(registry);
  commands::contacts::register_recipient_suggestions(registry);
  commands::contacts::register_recipient_names(registry);
  commands::contacts::register_contact_history(registry);
  registry.add_async(
      "create_contact_cmd",
      {required("accountId", ArgType::string), required("request", ArgType::object).with_keys(records::kCreateContact)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = commands::contacts::read_create_request(args.value("request"));
        if (!request) co_return std::unexpected(invalid_arg(args.command(), "request", request.error()));
        auto id = co_await commands::contacts::create_contact(services_of(call), args.string("accountId"),
                                                              std::move(*request));
        if (!id) co_return fail(id.error());
        co_return nlohmann::ordered_json(*id);
      },
      Needs::state);

  registry.add_async(
      "update_contact_cmd",
      {required("accountId", ArgType::string), required("contactId", ArgType::string),
       required("request", ArgType::object).with_keys(records::kUpdateContact)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = commands::contacts::read_update_request(args.value("request"));
        if (!request) co_return std::unexpected(invalid_arg(args.command(), "request", request.error()));
        auto done = co_await commands::contacts::update_contact(services_of(call), args.string("accountId"),
                                                                args.string("contactId"), std::move(*request));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "delete_contact_cmd", {required("accountId", ArgType::string), required("contactId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await commands::contacts::delete_contact(services_of(call), args.string("accountId"),
                                                                args.string("contactId"));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  registry.add_async(
      "parse_vcf_file_cmd",
      {required("filePath", ArgType::path).with_note("a vCard file").with_example(R"("/tmp/brimlet-examples/contacts.vcf")")},
      [](CallContext, Args args) -> asio::awaitable<Outcome> {
        const std::string path = args.string("filePath");
        logging::debug(kTarget, "[IPC parse_vcf_file] path={}", path);
        auto text = co_await commands::contacts::read_vcf_file(path);
        if (!text) co_return fail(text.error());
        co_return commands::contacts::preview_vcf_text(*text);
      });

  registry.add_async(
      "import_contacts_from_vcf_cmd",
      {required("accountId", ArgType::string), required("addressBookId", ArgType::string),
       required("filePath", ArgType::path)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        commands::contacts::ImportServices services{call.state->pool, call.state->app_handle, {}};
        auto counts = co_await commands::contacts::import_contacts_from_vcf(
            std::move(services), args.string("accountId"), args.string("addressBookId"), args.string("filePath"));
        if (!counts) co_return fail(counts.error());
        co_return nlohmann::ordered_json{{"total", counts->total},
                                         {"succeeded", counts->succeeded},
                                         {"failed", counts->failed},
                                         {"no_content", counts->no_content}};
      },
      Needs::state);

  registry.add_async(
      "export_contacts_to_vcf_cmd",
      {required("accountIds", ArgType::array).of(ArgType::string), required("contactIds", ArgType::array).of(ArgType::string),
       required("filePath", ArgType::path)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto accounts = text_list(args, "accountIds");
        if (!accounts) co_return std::unexpected(accounts.error());
        auto ids = text_list(args, "contactIds");
        if (!ids) co_return std::unexpected(ids.error());
        auto done = co_await commands::contacts::export_contacts_to_vcf(call.state->pool, std::move(*accounts),
                                                                        std::move(*ids), args.string("filePath"));
        if (!done) co_return fail(done.error());
        co_return std::move(*done);
      },
      Needs::state);

  registry.add_async(
      "list_address_books_cmd", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string account_id = args.string("accountId");
        logging::debug(kTarget, "[IPC list_address_books] account_id={}", account_id);
        auto books = co_await store::list_address_books(call.state->pool, account_id);
        if (!books) co_return fail(IpcError::internal_with_detail(std::string(error::kUnknownKey), books.error()));
        auto out = nlohmann::ordered_json::array();
        for (const auto& book : *books) out.push_back(brimlet::contacts::models::to_json(book));
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "get_contact_cmd", {required("contactId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string id = args.string("contactId");
        logging::debug(kTarget, "[IPC get_contact] contact_id={}", id);
        auto detail = co_await brimlet::contacts::provider::get_contact_detail(call.state->pool, id);
        if (!detail) co_return internal_keyed_fail(detail.error());
        co_return brimlet::contacts::models::to_json(*detail);
      },
      Needs::state);

  registry.add_async(
      "contacts_find_by_email_cmd", {required("email", ArgType::string), optional("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string email = args.string("email");
        const auto account_id = args.opt_string("accountId");
        logging::trace(kTarget, "[profile-photo][IPC contacts_find_by_email] email={} account_id={:?}", email,
                       account_id.value_or(""));
        auto found = co_await store::find_by_email_case_insensitive(call.state->pool, email, account_id);
        if (!found) co_return fail(IpcError::database_with_detail("error.database.query_failed", found.error()));
        if (!*found) {
          logging::trace(kTarget, "[profile-photo][IPC contacts_find_by_email] none");
          co_return nlohmann::ordered_json(nullptr);
        }
        logging::trace(kTarget, "[profile-photo][IPC contacts_find_by_email] id={} picture_url={:?}", (*found)->id,
                       (*found)->picture_url.value_or(""));
        co_return brimlet::contacts::models::to_json(**found);
      },
      Needs::state);
}

}  // namespace brimlet::commands
