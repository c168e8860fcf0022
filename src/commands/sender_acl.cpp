// The main account's sender allow and block lists on the mailbox service.
#include <nlohmann/json.hpp>

#include "commands/areas.h"
#include "commands/mailbox_guard.h"
#include "logging/log.h"
#include "mail/sender_acl/service.h"

namespace brimlet::commands {
namespace {

namespace acl = brimlet::mail::sender_acl;
constexpr std::string_view kSenderAclTarget = "brimlet_desktop_lib::commands::sender_acl";

// Shared ending of add and update: a service error becomes a failed outcome, otherwise the entry
// as the service returned it becomes the reply.
Outcome entry_or_fail(const acl::service::Result<acl::models::SenderAclEntry>& entry) {
  if (!entry) return fail(entry.error());
  return acl::models::to_reply(*entry);
}

// Like the other handlers here, it lets ensure_main decide before anything is logged or sent. The
// value of main is used only as that gate; the service call takes the account id from the
// arguments.
asio::awaitable<Outcome> list_sender_acl(CallContext call, Args args) {
  const auto account = args.string("accountId");
  const auto type = args.integer("aclType");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kSenderAclTarget, "[CMD] list_sender_acl account={} type={}", account, type);
  auto listed = co_await acl::service::list_sender_acl(mailbox_settings::service_context(call), account, type);
  if (!listed) co_return fail(listed.error());
  // Starting from an explicit array makes an empty list answer [] instead of the null that a
  // default-built value would give.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : *listed) out.push_back(acl::models::to_reply(entry));
  co_return out;
}

// Looks up one address and can end in three ways: an error, null or an entry.
asio::awaitable<Outcome> find_sender_acl(CallContext call, Args args) {
  const auto account = args.string("accountId");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kSenderAclTarget, "[CMD] find_sender_acl account={}", account);  // the address stays out of the log
  auto found =
      co_await acl::service::find_sender_acl(mailbox_settings::service_context(call), account, args.string("email"));
  if (!found) co_return fail(found.error());
  // The outer result says whether the lookup worked, the inner one whether an entry exists. An
  // address on neither list is a normal answer, sent as null, so the UI must not treat null as a
  // failure.
  if (!*found) co_return nlohmann::ordered_json(nullptr);
  co_return acl::models::to_reply(**found);
}

// The type is passed on as the integer the caller sent; no range is checked here, so a refusal of
// an odd value has to come from the service and reaches the caller through entry_or_fail.
asio::awaitable<Outcome> add_sender_acl(CallContext call, Args args) {
  const auto account = args.string("accountId");
  const auto type = args.integer("aclType");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  // Only the account and the type are logged. The subject is left out, in line with the address in
  // find_sender_acl, and should stay out when this line is changed.
  logging::info(kSenderAclTarget, "[CMD] add_sender_acl account={} type={}", account, type);
  auto added = co_await acl::service::add_sender_acl(mailbox_settings::service_context(call), account, type,
                                                     args.string("subject"));
  co_return entry_or_fail(added);
}

// The id picks the entry, while aclType and subject are its new content. Both are required at
// registration, so a caller changing one must repeat the other.
asio::awaitable<Outcome> update_sender_acl(CallContext call, Args args) {
  const auto account = args.string("accountId");
  const auto id = args.integer("id");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kSenderAclTarget, "[CMD] update_sender_acl account={} id={}", account, id);
  auto updated = co_await acl::service::update_sender_acl(mailbox_settings::service_context(call), account, id,
                                                          args.integer("aclType"), args.string("subject"));
  co_return entry_or_fail(updated);
}

// Success carries no entry and is answered with null, the same value find_sender_acl uses for no
// match; the UI tells them apart by the command it called.
asio::awaitable<Outcome> delete_sender_acl(CallContext call, Args args) {
  const auto account = args.string("accountId");
  const auto id = args.integer("id");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kSenderAclTarget, "[CMD] delete_sender_acl account={} id={}", account, id);
  auto done = co_await acl::service::delete_sender_acl(mailbox_settings::service_context(call), account, id);
  if (!done) co_return fail(done.error());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

// A handler reads its arguments by these names, so a renamed parameter must be changed in both
// places. Needs::state is required because the handlers reach the pool through call.state without
// testing it.
void register_sender_acl(Registry& registry) {
  const Param account = required("accountId", ArgType::string);
  const Param type = required("aclType", ArgType::integer);
  const Param id = required("id", ArgType::integer);
  const Param subject = required("subject", ArgType::string);
  registry.add_async("list_sender_acl", {account, type}, list_sender_acl, Needs::state);
  // The address is the only parameter not shared with another command, so it is declared in place.
  registry.add_async("find_sender_acl", {account, required("email", ArgType::string)}, find_sender_acl, Needs::state);
  registry.add_async("add_sender_acl", {account, type, subject}, add_sender_acl, Needs::state);
  registry.add_async("update_sender_acl", {account, id, type, subject}, update_sender_acl, Needs::state);
  registry.add_async("delete_sender_acl", {account, id}, delete_sender_acl, Needs::state);
}

}  // namespace brimlet::commands
