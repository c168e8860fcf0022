// The account form's server check. A failed test is an answer, not an error of the command.
#include <nlohmann/json.hpp>

#include "account/connection_test/connection_test.h"
#include "commands/account_fields.h"
#include "commands/areas.h"
#include "commands/records/accounts.h"

namespace brimlet::commands {
namespace {

asio::awaitable<Outcome> test_connection_body(CallContext, Args args) {
  account::models::TestConnectionRequest request;
  if (auto unreadable = account::models::read_test_connection_request(args.value("request"), request))
    co_return std::unexpected(invalid_arg(args.command(), "request", *unreadable));
  if (auto refused = account_fields::refused(request)) co_return fail(std::move(*refused));
  auto result = co_await account::connection_test::test_connection(std::move(request));
  co_return account::connection_test::to_json(result);
}

}  // namespace

void register_connection_test(Registry& registry) {
  registry.add_async("test_connection", {required("request", ArgType::object).with_keys(records::kTestConnection)}, test_connection_body);
}

}  // namespace brimlet::commands
