/*
 * Asks the mailbox API for an account's member record and converts its KiB figures to bytes.
 * get_account_quota gets a token, sends the request, reads a size-limited body, parses it and
 * hands the record to quota_from_member; a failure up to that point is logged and answered with
 * zeros. The registered command therefore passes on no error for these failures, and its caller
 * sees an unknown quota as 0 of 0.
 */
#include "commands/mail/quota.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "app/app_state.h"
#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "commands/areas.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "platform/http/endpoints.h"

namespace brimlet::commands::mail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
constexpr std::int64_t kSaturated = std::numeric_limits<std::int64_t>::max();
// Past this the KiB figure is no longer exact in the mailbox API's own number type; it means "unlimited".
constexpr std::int64_t kExactLimit = std::int64_t{1} << 53;

// A non-negative integer written without fraction or exponent that fits 64 signed bits; nothing otherwise.
std::optional<std::int64_t> kib(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  // is_number_integer is true for unsigned values as well, so this case has to come first;
  // otherwise a number above the signed range would be converted before it could be rejected.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kSaturated)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return v;
  }
  // Fractions, strings and null end here, so 1024.0 or "1024" counts as missing.
  return std::nullopt;
}

// The largest value multiplied is 2^53 - 1, giving 2^63 - 1024, which still fits; 2^53 itself
// would overflow and yields the maximum instead. For ordinary input, 1048576 KiB becomes
// 1073741824 bytes.
std::int64_t bytes(std::int64_t kib) { return kib >= kExactLimit ? kSaturated : kib * 1024; }

}  // namespace

AccountQuota quota_from_member(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  auto quota = kib(record, "quota");
  // Without a usable total the used figure is dropped as well, whereas a missing used figure
  // merely counts as 0 beside a valid total.
  if (!quota) return {};
  auto used = kib(record, "_quota_used");
  return AccountQuota{used ? bytes(*used) : 0, bytes(*quota)};
}

asio::awaitable<AccountQuota> get_account_quota(QuotaContext ctx, std::string account_id) {
  logging::debug(kTarget, "[IPC get_account_quota] account_id={}", account_id);
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, account_id);
  if (!token) {
    logging::info(kTarget, "[QUOTA] rework token not ready: {}", token.error());
    co_return AccountQuota{};
  }
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.client, account_id);
  platform::http::GetOptions options;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  std::string url = ctx.mailbox_base + "/member?imapinfo=true";
  auto answer = co_await ctx.client->get_authed_with_refresh(std::move(url), account_id, std::move(*token),
                                                             std::move(options), std::move(refresh));
  if (!answer) {
    logging::warn(kTarget, "[QUOTA] ZEPH /member 실패: {}", answer.error());
    co_return AccountQuota{};
  }
  // Reading the body can fail on its own after the request succeeded, hence a second check.
  auto body = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  if (!body) {
    logging::warn(kTarget, "[QUOTA] ZEPH /member 실패: {}", body.error().text);
    co_return AccountQuota{};
  }
  auto record = json_input::parse(*body);
  if (!record) {
    logging::warn(kTarget, "[QUOTA] ZEPH /member 응답 파싱 실패: {}", record.error());
    co_return AccountQuota{};
  }
  // Valid JSON that is not an object also ends in zeros, here without a warning.
  const auto figures = quota_from_member(*record);
  logging::debug(kTarget, "[QUOTA] account={} used={} total={} (bytes)", account_id, figures.used, figures.total);
  co_return figures;
}

}  // namespace brimlet::commands::mail

namespace brimlet::commands {

void register_mail_quota(Registry& registry) {
  registry.add_async(
      "get_account_quota", {required("accountId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The pool comes from call.state, which is why the command is registered with
        // Needs::state.
        mail::QuotaContext ctx{call.state->pool, call.app, platform::http::ZephHttpClient::shared(),
                               platform::http::backend_endpoints().mailbox_base};
        auto quota = co_await mail::get_account_quota(std::move(ctx), args.string("accountId"));
        nlohmann::ordered_json out;
        out["used"] = quota.used;
        out["total"] = quota.total;
        co_return out;
      },
      Needs::state);
}

}  // namespace brimlet::commands
