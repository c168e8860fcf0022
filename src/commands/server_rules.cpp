// The server filter rules of the main account's mailbox: list, read, create, change, delete, reorder.
#include <nlohmann/json.hpp>

#include "commands/areas.h"
#include "commands/mailbox_guard.h"
#include "commands/records/mail.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mail/server_rules/service.h"

namespace brimlet::commands {
namespace {

namespace rules = brimlet::mail::server_rules;
constexpr std::string_view kRulesTarget = "brimlet_desktop_lib::commands::server_rules";

// Shared ending of get, create and update: the reply is built from the rule the service returned,
// not from the dto that was sent, so the UI sees what the server answered.
Outcome rule_or_fail(const rules::service::Result<rules::models::FilterDto>& rule) {
  if (!rule) return fail(rule.error());
  return rules::models::to_reply(*rule);
}

// Ending for commands with nothing to return. JSON null stands for success, and an error keeps the
// service's own content.
Outcome null_or_fail(const rules::service::Result<void>& done) {
  if (!done) return fail(done.error());
  return nlohmann::ordered_json(nullptr);
}

// The gate runs before the log line and the service call, so a refused account leaves no command
// entry here and causes no request from this handler.
asio::awaitable<Outcome> list_server_rules(CallContext call, Args args) {
  const auto account = args.string("accountId");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kRulesTarget, "[CMD] list_server_rules account_id={}", account);
  auto listed = co_await rules::service::list_filters(mailbox_settings::service_context(call), account);
  if (!listed) co_return fail(listed.error());
  // An explicit array, so that a mailbox without rules answers [] and not null. The rules keep the
  // order in which the service listed them.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& rule : *listed) out.push_back(rules::models::to_reply(rule));
  co_return out;
}

// An id the service cannot return a rule for comes back as its error through rule_or_fail; this
// handler has no null answer.
asio::awaitable<Outcome> get_server_rule(CallContext call, Args args) {
  const auto account = args.string("accountId");
  const auto id = args.integer("id");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kRulesTarget, "[CMD] get_server_rule account_id={} id={}", account, id);
  auto rule = co_await rules::service::get_filter(mailbox_settings::service_context(call), account, id);
  co_return rule_or_fail(rule);
}

// The dto is read before the account is checked, so a malformed rule is reported even for an
// account that ensure_main would refuse. Neither case reaches the service.
asio::awaitable<Outcome> create_server_rule(CallContext call, Args args) {
  // Reading errors already have the outcome's form and are returned directly; fail() is for the
  // errors of the gate and the service.
  auto dto = record_arg<rules::models::FilterDto>(call, args, "dto", rules::models::read_filter);
  if (!dto) co_return std::unexpected(dto.error());
  const auto account = args.string("accountId");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kRulesTarget, "[CMD] create_server_rule account_id={}", account);
  // The dto is moved into the call and must not be read after this line.
  auto rule = co_await rules::service::create_filter(mailbox_settings::service_context(call), account, std::move(*dto));
  co_return rule_or_fail(rule);
}

// Which rule changes is decided by the separate id argument, which is passed beside the dto.
asio::awaitable<Outcome> update_server_rule(CallContext call, Args args) {
  auto dto = record_arg<rules::models::FilterDto>(call, args, "dto", rules::models::read_filter);
  if (!dto) co_return std::unexpected(dto.error());
  const auto account = args.string("accountId");
  const auto id = args.integer("id");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kRulesTarget, "[CMD] update_server_rule account_id={} id={}", account, id);
  auto rule = co_await rules::service::update_filter(mailbox_settings::service_context(call), account, id, std::move(*dto));
  co_return rule_or_fail(rule);
}

// The id goes to the service unchecked, so the answer for an id that does not exist is whatever
// the service reports.
asio::awaitable<Outcome> delete_server_rule(CallContext call, Args args) {
  const auto account = args.string("accountId");
  const auto id = args.integer("id");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kRulesTarget, "[CMD] delete_server_rule account_id={} id={}", account, id);
  auto done = co_await rules::service::delete_filter(mailbox_settings::service_context(call), account, id);
  co_return null_or_fail(done);
}

// Takes the ids in their new order and passes them on in exactly that order: [3,1,2] reaches the
// service as 3, 1, 2. Duplicates and left-out rules are not checked here, and an empty array is
// passed on as an empty list.
asio::awaitable<Outcome> reorder_server_rules(CallContext call, Args args) {
  std::vector<std::int64_t> ids;
  for (const auto& id : args.value("ids")) {
    // Read one at a time so that a value unfit for a signed 64-bit integer ends the command with
    // an error naming ids. As this happens before the service call, a bad list cannot lead to a
    // partial reorder.
    const auto read = json_input::signed_64(id);
    if (!read) co_return std::unexpected(invalid_arg(args.command(), "ids", "expected signed 64-bit integers"));
    ids.push_back(*read);
  }
  const auto account = args.string("accountId");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kRulesTarget, "[CMD] reorder_server_rules account_id={}", account);
  auto done = co_await rules::service::reorder_filters(mailbox_settings::service_context(call), account, std::move(ids));
  co_return null_or_fail(done);
}

}  // namespace

// Parameter names must equal the strings read in the handlers. Needs::state has to stay on each
// entry, as the handlers use call.state unchecked.
void register_server_rules(Registry& registry) {
  const Param account = required("accountId", ArgType::string);
  const Param id = required("id", ArgType::integer);
  registry.add_async("list_server_rules", {account}, list_server_rules, Needs::state);
  registry.add_async("get_server_rule", {account, id}, get_server_rule, Needs::state);
  // The key list describes the rule object at registration, while read_filter does the actual
  // reading in the handler. A field added to a rule has to be known to both, here and in the
  // update command.
  registry.add_async("create_server_rule", {account, required("dto", ArgType::object).with_keys(records::kServerRule)}, create_server_rule,
                     Needs::state);
  registry.add_async("update_server_rule", {account, id, required("dto", ArgType::object).with_keys(records::kServerRule)}, update_server_rule,
                     Needs::state);
  registry.add_async("delete_server_rule", {account, id}, delete_server_rule, Needs::state);
  // The note and the example only describe the argument; the order itself is carried by the
  // position of the ids in the array.
  registry.add_async("reorder_server_rules", {account, required("ids", ArgType::array).of(ArgType::integer).with_note("the rules' ids in their new order").with_example("[1]")},
                     reorder_server_rules,
                     Needs::state);
}

}  // namespace brimlet::commands
