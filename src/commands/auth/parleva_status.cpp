/*
 * Turns pass-zero status answers into a sign-in code or a failure. The poller waits, fetches,
 * parses the body and lets decide_status choose the next move, which it then carries out: return,
 * see to the waiting window or go round again. Transport and parse failures cost only a round,
 * while a decided failure ends the wait. The window reports its closing through a shared flag that
 * the poller reads at the start of each round.
 */
#include "commands/auth/parleva_status.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>

#include "logging/log.h"
#include "startup_input/url.h"

namespace brimlet::commands::auth {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::auth::parleva";

// The parser's own message names the byte position; it never quotes the input.
std::string position_of(const nlohmann::json::parse_error& e) { return fmt::format("syntax error at byte {}", e.byte); }

// The result has two layers: the outer one fails on a wrong type, the inner one is empty when the
// member is absent or null. An empty string still counts as present.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

error::IpcError callback_failed(std::string detail) {
  return error::IpcError::auth_with_detail("error.auth.oauth_callback_failed", std::move(detail));
}

}  // namespace

std::expected<StatusResp, std::string> read_status_resp(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(position_of(e));
  }
  if (!doc.is_object()) return std::unexpected(std::string("invalid type: expected a map"));
  auto status = doc.find("status");
  if (status == doc.end()) return std::unexpected(std::string("missing field `status`"));
  if (!status->is_string()) return std::unexpected(std::string("invalid type for field `status`: expected a string"));
  StatusResp out{status->get<std::string>(), {}, {}, {}};
  auto redirect = optional_text(doc, "redirect_url");
  auto mfa = optional_text(doc, "mfa_start_url");
  auto change = optional_text(doc, "change_password_url");
  for (auto* read : {&redirect, &mfa, &change})
    if (!*read) return std::unexpected(read->error());
  out.redirect_url = *redirect;
  out.mfa_start_url = *mfa;
  out.change_password_url = *change;
  return out;
}

StatusStep decide_status(const StatusResp& answer, std::string_view flow_state) {
  using namespace status_step;
  const std::string& s = answer.status;
  if (s == "completed") {
    if (!answer.redirect_url) return Failed{"completed 인데 redirect_url 누락"};
    auto url = startup_input::parse_absolute_url(*answer.redirect_url);
    if (!url) return Failed{"redirect_url 파싱 실패: relative URL without a base"};
    // Each match overwrites the one before, so a repeated name keeps its last value.
    std::optional<std::string> code, state, error;
    for (auto& [name, value] : startup_input::query_pairs(url->query)) {
      if (name == "code") code = value;
      else if (name == "state") state = value;
      else if (name == "error") error = value;
    }
    // An error is reported even when the state is missing or wrong. The state is compared before
    // the code is used, so a code that belongs to another flow is not returned.
    if (error) return Failed{"authorize error: " + *error};
    if (!state || *state != flow_state) return Failed{"state 불일치"};
    if (!code) return Failed{"code 누락"};
    return GotCode{*code};
  }
  if (s == "failed") return Failed{"failed"};
  if (s == "expired" || s == "timeout") return Failed{"expired"};
  if (s == "cancelled") return Failed{"cancelled"};
  if (s == "mfa_required") return StepRequired{s, answer.mfa_start_url.has_value()};
  if (s == "password_change_required") return StepRequired{s, answer.change_password_url.has_value()};
  // A status not named above, including one in other letter case, keeps the wait going until the
  // poller's time limit.
  return KeepPolling{};
}

std::string status_url(std::string_view base, std::string_view launch_id) {
  std::string out = fmt::format("{}/oauth/pass-zero/status?launch_id=", base);
  for (unsigned char c : launch_id) {
    // A space becomes %20 and '~' stays as it is, unlike in form_encode, which gives '+' and %7E.
    if (unreserved(c)) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// `waiting` and `clock` are held by reference across suspensions, so the caller must keep both
// alive until the coroutine ends.
asio::awaitable<std::expected<std::string, error::IpcError>> poll_rura_dode_status(
    platform::AppHandle app, const RuraDodeWaiting& waiting, std::string flow_state, StatusFetch fetch,
    rt::Clock& clock) {
  using namespace status_step;
  const std::string launch8 = waiting.launch8();
  bool mfa_entered = false;
  std::atomic<bool> step_handled{false};
  const auto started = clock.now();
  for (;;) {
    if (waiting.closed_by_user->load()) {
      logging::debug(kTarget, "[parleva][{}] 대기 창 닫힘 — 폴링 취소", launch8);
      co_return std::unexpected(callback_failed("webview_closed"));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - started).count();
    // Both limits count from the start of polling: a step first reported at 290 s leaves 310 s
    // more, not a fresh 600 s.
    if (elapsed >= (mfa_entered ? 600 : 300)) {
      logging::warn(kTarget, "[parleva][{}] status 폴링 타임아웃 (mfa_entered={})", launch8, mfa_entered);
      co_return std::unexpected(callback_failed(fmt::format("timeout(mfa_entered={})", mfa_entered)));
    }
    // Sleeping before the fetch also spaces out the retries, since each `continue` comes back
    // through here. A window closed during the sleep is noticed only in the next round, so a code
    // in this round's answer still wins.
    co_await clock.sleep_for(3s);
    auto body = co_await fetch();
    if (!body) {
      logging::debug(kTarget, "[parleva] status 폴링 일시 실패(재시도): {}", body.error());
      continue;
    }
    auto answer = read_status_resp(*body);
    if (!answer) {
      logging::debug(kTarget, "[parleva] status 파싱 실패(재시도): {}", answer.error());
      continue;
    }
    StatusStep step = decide_status(*answer, flow_state);
    if (auto* got = std::get_if<GotCode>(&step)) {
      logging::debug(kTarget, "[parleva][{}] 폴링으로 code 수신", launch8);
      co_return std::move(got->code);
    }
    if (auto* failed = std::get_if<Failed>(&step)) co_return std::unexpected(callback_failed(failed->detail));
    if (auto* more = std::get_if<StepRequired>(&step)) {
      // Set before the window work, so the longer limit applies even if reopening fails. Polling
      // pauses during the await; later step reports return from it at once because step_handled is
      // already set.
      mfa_entered = true;
      co_await ensure_rura_dode_waiting_window(app, waiting, step_handled, more->status, more->has_step_url, clock);
      continue;
    }
    logging::trace(kTarget, "[parleva] status 폴링: {} (계속)", answer->status);
  }
}

}  // namespace brimlet::commands::auth
