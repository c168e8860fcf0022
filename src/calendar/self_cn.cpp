/*
 * Picks the common name for the user's own calendar entries, taking the first non-blank of four
 * sources: the account's sender name setting, the org chart entry of a candidate address, the
 * given display name, and the part of a candidate before its "@". Failed lookups count as no
 * answer, so the search goes on to the next source.
 */
#include "calendar/self_cn.h"

#include <algorithm>

#include "account/sender_name.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "orgchart/storage.h"

namespace brimlet::calendar::self_cn {
namespace {

constexpr std::string_view kSelfCnLog = "brimlet_desktop_lib::calendar::self_cn";
using mime_parser::mail::trim_unicode_ws;
using mime_parser::mail::unicode_lower;

}  // namespace

// Returns the trimmed copy, so callers never see surrounding space.
std::optional<std::string> non_blank(std::string_view text) {
  const std::string_view trimmed = trim_unicode_ws(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Three outcomes: an error when the lookup fails, none inside a value when nobody has the address,
// and otherwise the name, which may be blank.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> org_chart_display_name(db::pool::PoolHandle pool,
                                                                                             std::string address) {
  auto user = co_await orgchart::storage::find_user_by_email(std::move(pool), std::move(address));
  if (!user) co_return std::unexpected(user.error().debug_text());
  if (!*user) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*user)->display_name);
}

asio::awaitable<std::optional<std::string>> resolve_self_cn(db::pool::PoolHandle pool, std::string account_id,
                                                            std::vector<std::string> candidates,
                                                            std::string display_name) {
  auto chosen = co_await account::sender_name::load_sender_name_setting(pool, account_id);
  if (chosen) {
    if (auto name = non_blank(*chosen)) co_return name;
  }
  std::vector<std::string> looked_up;
  for (const auto& candidate : candidates) {
    const std::string address(trim_unicode_ws(candidate));
    if (address.empty()) continue;
    const std::string lowered = unicode_lower(address);
    // Lowercase serves only to skip repeats, such as "A@b" after "a@b"; the lookup gets the
    // address as written.
    if (std::find(looked_up.begin(), looked_up.end(), lowered) != looked_up.end()) continue;
    looked_up.push_back(lowered);
    auto user = co_await org_chart_display_name(pool, address);
    if (!user) {
      logging::warn(kSelfCnLog, "[self-cn] orgchart 조회 실패: address={} err={}", address, user.error());
      continue;
    }
    if (*user) {
      if (auto name = non_blank(**user)) co_return name;
    }
  }
  if (auto name = non_blank(display_name)) co_return name;
  for (const auto& candidate : candidates) {
    const std::string_view trimmed = trim_unicode_ws(candidate);
    if (trimmed.empty()) continue;
    // Without an "@", find gives npos and substr keeps the whole text. "a@b" yields "a"; "@b"
    // yields nothing and the next candidate is tried.
    const std::size_t at = trimmed.find('@');
    if (auto local = non_blank(trimmed.substr(0, at))) co_return local;
  }
  co_return std::nullopt;
}

}  // namespace brimlet::calendar::self_cn
