// The shared company address book's commands: pages, contacts, counts, writes with a photo, trash, favourites,
// categories, history, duplicates, the edit permission and avatars.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/blank_id.h"
#include "commands/records/contacts.h"
#include "platform/http/endpoints.h"
#include "shared_contacts/avatar.h"
#include "shared_contacts/categories.h"
#include "shared_contacts/commands.h"
#include "shared_contacts/contact_writes.h"
#include "shared_contacts/history.h"
#include "shared_contacts/permission.h"
#include "shared_contacts/trash.h"

namespace brimlet::commands {
namespace {

// Built anew for each call. The braces are filled by position: the inner group gets the pool, the
// app, the HTTP client and the address book's base address, then come the app again and the
// general API base. A changed member order in either struct has to be followed here.
shared_contacts::commands::SharedContactsDeps shared_contacts_deps(const CallContext& call) {
  return {{call.state->pool, call.app, call.state->http, platform::http::backend_endpoints().shared_contacts_base},
          call.app,
          platform::http::backend_endpoints().api_base};
}

// The repeated keys of the argument object `key` itself, as pointers relative to it.
std::vector<std::string> member_repeats(const CallContext& call, std::string_view key) {
  std::vector<std::string> out;
  // The closing slash keeps a longer name from matching: for "params" the prefix is "/params/",
  // which "/paramsExtra/page" does not start with.
  const std::string prefix = "/" + std::string(key) + "/";
  for (const auto& pointer : call.repeated_args) {
    // A further slash after the prefix means the repeat lies deeper, in a nested object, and it is
    // left out. "/params/page" is kept, "/params/filter/name" is not. The cut starts one character
    // before the end of the prefix, so the leading slash stays: with eight characters of prefix,
    // substr(7) gives "/page".
    if (std::string_view(pointer).starts_with(prefix) && pointer.find('/', prefix.size()) == std::string::npos)
      out.push_back(pointer.substr(prefix.size() - 1));
  }
  return out;
}

using PhotoArg = std::optional<shared_contacts::client::PhotoFilePayload>;

// The two layers mean different things: the outer error says that photoFile could not be read,
// while an empty inner optional is a valid call without a photo. Callers test the outer layer and
// pass the inner one on as it is.
std::expected<PhotoArg, CommandError> photo_arg(const CallContext& call, const Args& args) {
  auto photo = shared_contacts::client::photo_from_json(args.value("photoFile"), member_repeats(call, "photoFile"));
  // The parser's text is turned into an argument error that names the command and the argument, so
  // callers return it with std::unexpected and not through fail.
  if (!photo) return std::unexpected(invalid_arg(call.command, "photoFile", photo.error()));
  return std::move(*photo);
}

// The shared ending of create, update and merge, which all answer with the contact's detail. A
// lookup that may find nothing does not fit here, since its result holds an optional.
Outcome detail_answer(const shared_contacts::commands::Result<shared_contacts::models::SharedContactDetail>& detail) {
  if (!detail) return fail(detail.error());
  return shared_contacts::models::to_json(*detail);
}

// get<std::string>() throws on an element that is not a string, so all_strings has to accept the
// array first. Order and duplicates are kept, and an empty array gives an empty list.
std::vector<std::string> string_ids(const nlohmann::json& value) {
  std::vector<std::string> ids;
  for (const auto& id : value) ids.push_back(id.get<std::string>());
  return ids;
}

// An empty array passes, as there is no element to object to.
bool all_strings(const nlohmann::json& value) {
  for (const auto& id : value)
    if (!id.is_string()) return false;
  return true;
}


// For commands that have nothing to report but success, which is answered as null.
Outcome answered(const shared_contacts::commands::Result<void>& done) {
  if (!done) return fail(done.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_shared_contacts(Registry& registry) {
  registry.add_async(
      "list_shared_contacts", {required("params", ArgType::object).with_keys(records::kSharedContactList)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The repeated keys go in along with the value because a parsed JSON object no longer
        // shows that a key was given twice.
        auto params = shared_contacts::models::list_params_from_json(args.value("params"), member_repeats(call, "params"));
        // Two kinds of failure leave these handlers: arguments of the wrong shape go out through
        // invalid_arg, and errors from the operation itself go through fail. Keep them apart when
        // adding a command.
        if (!params) co_return std::unexpected(invalid_arg(call.command, "params", params.error()));
        auto page = co_await shared_contacts::commands::list_shared_contacts(shared_contacts_deps(call), std::move(*params));
        if (!page) co_return fail(page.error());
        // The page is already in the form of an answer and is moved out, where the other commands
        // convert their models with to_json.
        co_return std::move(*page);
      },
      Needs::state);
  registry.add_async(
      "get_shared_contact", {required("id", ArgType::string), required("deleted", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The refusal comes before the dependencies are built, so a blank id never reaches the
        // address book's code.
        if (auto refused = blank_id_refusal("id", args.string("id"))) co_return fail(*refused);
        auto detail = co_await shared_contacts::commands::get_shared_contact(shared_contacts_deps(call), args.string("id"),
                                                                            args.boolean("deleted"));
        if (!detail) co_return fail(detail.error());
        // The result is an optional inside an expected. A contact that was not found is a normal
        // answer, null, and the page can tell it from an error.
        if (!*detail) co_return nlohmann::ordered_json(nullptr);
        co_return shared_contacts::models::to_json(**detail);
      },
      Needs::state);
  registry.add_async(
      "get_shared_contact_counts", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto counts = co_await shared_contacts::commands::get_shared_contact_counts(shared_contacts_deps(call));
        if (!counts) co_return fail(counts.error());
        co_return shared_contacts::models::to_json(*counts);
      },
      Needs::state);
  registry.add_async(
      "shared_contacts_find_by_email_cmd", {required("email", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // This lookup is given the pool alone, without the HTTP client and backend addresses that
        // shared_contacts_deps would carry.
        auto found = co_await shared_contacts::commands::shared_contacts_find_by_email_cmd(call.state->pool,
                                                                                          args.string("email"));
        if (!found) co_return fail(found.error());
        // No contact with this address is answered with null, as in get_shared_contact.
        if (!*found) co_return nlohmann::ordered_json(nullptr);
        co_return shared_contacts::models::to_json(**found);
      },
      Needs::state);
  // The contact as the backend's JSON document, in a string.
  const Param kContactDocument = required("dataJson", ArgType::string)
                                     .with_note("the contact's JSON document as text")
                                     .with_example(R"("{\"name\":\"Ada Lovelace\"}")");
  registry.add_async(
      "create_shared_contact", {kContactDocument, optional("photoFile", ArgType::any)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The photo is read before the operation starts, so a malformed photoFile stops the
        // command with no contact created. The document itself is passed on as text and is not
        // parsed here.
        auto photo = photo_arg(call, args);
        if (!photo) co_return std::unexpected(photo.error());
        auto created = co_await shared_contacts::commands::create_shared_contact(shared_contacts_deps(call),
                                                                                args.string("dataJson"), std::move(*photo));
        co_return detail_answer(created);
      },
      Needs::state);
  registry.add_async(
      "update_shared_contact",
      {required("id", ArgType::string), kContactDocument, optional("photoFile", ArgType::any),
       required("photoDelete", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // As in create, a photo that cannot be read ends the command before anything about the
        // contact is changed, even if the document is fine.
        auto photo = photo_arg(call, args);
        if (!photo) co_return std::unexpected(photo.error());
        // The new photo and the photoDelete flag are both handed on. This handler does not choose
        // between them when a call gives both.
        auto updated = co_await shared_contacts::commands::update_shared_contact(
            shared_contacts_deps(call), args.string("id"), args.string("dataJson"), std::move(*photo),
            args.boolean("photoDelete"));
        co_return detail_answer(updated);
      },
      Needs::state);
  registry.add_async(
      "merge_shared_contact",
      {required("id", ArgType::string), kContactDocument, optional("photoFile", ArgType::any)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto photo = photo_arg(call, args);
        if (!photo) co_return std::unexpected(photo.error());
        // Takes the same arguments as an update except for photoDelete, so a merge can bring a
        // photo but has no flag to remove one.
        auto merged = co_await shared_contacts::commands::merge_shared_contact(shared_contacts_deps(call), args.string("id"),
                                                                              args.string("dataJson"), std::move(*photo));
        co_return detail_answer(merged);
      },
      Needs::state);
  registry.add_async(
      "delete_shared_contact", {required("ids", ArgType::array).of(ArgType::string), required("permanent", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The elements are tested here because string_ids would throw on a wrong one. The list is
        // taken as a whole: ["a", 7] is refused and "a" is not deleted either.
        if (!all_strings(args.value("ids")))
          co_return std::unexpected(invalid_arg(call.command, "ids", "invalid type: expected a sequence of strings"));
        auto ids = string_ids(args.value("ids"));
        // Has to stay between the conversion and the call below, which moves the list away. The
        // refusal names "ids", the argument as the page knows it.
        if (auto refused = blank_id_refusal("ids", ids)) co_return fail(*refused);
        // One command serves both kinds of deletion, and the permanent flag is passed through
        // unchanged.
        auto done = co_await shared_contacts::commands::delete_shared_contact(shared_contacts_deps(call), std::move(ids),
                                                                             args.boolean("permanent"));
        co_return answered(done);
      },
      Needs::state);
  registry.add_async(
      "restore_shared_contact", {required("ids", ArgType::array).of(ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The same order as in delete_shared_contact: element types, conversion, blank ids, then
        // the call that takes the list over. Swapping the first two would let a number in the list
        // throw instead of being answered as an argument error.
        if (!all_strings(args.value("ids")))
          co_return std::unexpected(invalid_arg(call.command, "ids", "invalid type: expected a sequence of strings"));
        auto ids = string_ids(args.value("ids"));
        if (auto refused = blank_id_refusal("ids", ids)) co_return fail(*refused);
        auto done = co_await shared_contacts::commands::restore_shared_contact(shared_contacts_deps(call), std::move(ids));
        co_return answered(done);
      },
      Needs::state);
  registry.add_async(
      "empty_shared_contact_trash", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto done = co_await shared_contacts::commands::empty_shared_contact_trash(shared_contacts_deps(call));
        co_return answered(done);
      },
      Needs::state);
  registry.add_async(
      "toggle_shared_contact_favorite", {required("id", ArgType::string), required("on", ArgType::boolean)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        if (auto refused = blank_id_refusal("id", args.string("id"))) co_return fail(*refused);
        // The wanted state is passed in, not flipped from the present one, so the page has to send
        // true to mark the contact and false to unmark it.
        auto done = co_await shared_contacts::commands::toggle_shared_contact_favorite(
            shared_contacts_deps(call), args.string("id"), args.boolean("on"));
        co_return answered(done);
      },
      Needs::state);
  registry.add_async(
      "list_shared_contact_categories", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto listed = co_await shared_contacts::commands::list_shared_contact_categories(shared_contacts_deps(call));
        if (!listed) co_return fail(listed.error());
        // Starting from an explicit array makes an empty list come back as [] and not as null, so
        // the page can go through the answer without a test. The entries keep the order in which
        // the operation listed them.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& c : *listed) out.push_back(shared_contacts::models::to_json(c));
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "create_shared_contact_category", {required("name", ArgType::string), required("color", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto created = co_await shared_contacts::commands::create_shared_contact_category(
            shared_contacts_deps(call), args.string("name"), args.string("color"));
        if (!created) co_return fail(created.error());
        co_return shared_contacts::models::to_json(*created);
      },
      Needs::state);
  registry.add_async(
      "update_shared_contact_category",
      {required("id", ArgType::integer), required("name", ArgType::string), required("color", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Category ids are integers, unlike the contacts' string ids, so the blank id test has no
        // place here. Name and colour are both required: a page that changes one has to send the
        // other as well.
        auto changed = co_await shared_contacts::commands::update_shared_contact_category(
            shared_contacts_deps(call), args.integer("id"), args.string("name"), args.string("color"));
        if (!changed) co_return fail(changed.error());
        co_return shared_contacts::models::to_json(*changed);
      },
      Needs::state);
  registry.add_async(
      "delete_shared_contact_category", {required("id", ArgType::integer)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto done = co_await shared_contacts::commands::delete_shared_contact_category(shared_contacts_deps(call),
                                                                                      args.integer("id"));
        co_return answered(done);
      },
      Needs::state);
  registry.add_async(
      "get_shared_contact_history", {required("id", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Uses the same guard as get_shared_contact, ahead of any work for the history.
        if (auto refused = blank_id_refusal("id", args.string("id"))) co_return fail(*refused);
        auto entries = co_await shared_contacts::commands::get_shared_contact_history(shared_contacts_deps(call),
                                                                                     args.string("id"));
        if (!entries) co_return fail(entries.error());
        // A contact with no entries is answered with [], for the same reason as in the category
        // list.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& e : *entries) out.push_back(shared_contacts::models::to_json(e));
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "find_duplicated_shared_contacts", {required("emails", ArgType::array).of(ArgType::string), required("phones", ArgType::array).of(ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Both lists are tested before either is converted. With a wrong element in each, the
        // error names "emails", since that test comes first.
        if (!all_strings(args.value("emails")))
          co_return std::unexpected(invalid_arg(call.command, "emails", "invalid type: expected a sequence of strings"));
        if (!all_strings(args.value("phones")))
          co_return std::unexpected(invalid_arg(call.command, "phones", "invalid type: expected a sequence of strings"));
        // Either list may be empty, so a page can look for duplicates by phone numbers alone by
        // sending [] for the addresses.
        auto items = co_await shared_contacts::commands::find_duplicated_shared_contacts(
            shared_contacts_deps(call), string_ids(args.value("emails")), string_ids(args.value("phones")));
        if (!items) co_return fail(items.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& item : *items) out.push_back(shared_contacts::models::to_json(item));
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "get_shared_contact_edit_permission", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto allowed = co_await shared_contacts::commands::get_shared_contact_edit_permission(shared_contacts_deps(call));
        // A permission that could not be determined is an error and not false, so the page can
        // tell "not allowed" from "not known".
        if (!allowed) co_return fail(allowed.error());
        // The answer is a bare true or false, not an object with a member.
        co_return nlohmann::ordered_json(*allowed);
      },
      Needs::state);
  registry.add_async(
      "fetch_shared_contact_avatar_cmd",
      {required("url", ArgType::string).with_note("an https URL").with_example(R"("https://avatars.example.invalid/ada.png")")},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The avatar has its own dependencies. The photo cache and the fetch permits are taken
        // from the program's state and not made here, because a cache or a limit created for each
        // call would not carry over to the next one.
        shared_contacts::commands::AvatarDeps deps{call.state->pool, call.state->photo_mem_cache,
                                                   call.state->photo_fetch_permits};
        auto image = co_await shared_contacts::commands::fetch_shared_contact_avatar_cmd(std::move(deps), args.string("url"));
        if (!image) co_return fail(image.error());
        // Having no image for the URL is answered with null, separately from the error above, so
        // the page can fall back without treating it as a failure.
        if (!*image) co_return nlohmann::ordered_json(nullptr);
        co_return shared_contacts::commands::to_json(**image);
      },
      Needs::state);
}

}  // namespace brimlet::commands
