/*
 * Answers whether this program handles mailto links and .eml files, and asks the platform to make
 * it so. The two questions and the mailto request run directly on the calling thread. The .eml
 * request can wait on the user, so its body is a coroutine that hands both the request and the
 * follow-up query to the blocking pool. Expected results of a request come back as short words;
 * only a request that could not be made becomes an error.
 */
#include "commands/default_app/default_app.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "commands/registry.h"
#include "error/ipc_error.h"
#include "logging/log.h"
#include "platform/default_handler.h"
#include "rt/blocking.h"

namespace brimlet::commands {
namespace {

namespace handler = platform::default_handler;
using error::IpcError;

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::default_app";
constexpr const char* kMailAppFailedKey = "settings.errors.default_mail_app_failed";
constexpr const char* kEmlViewerFailedKey = "settings.errors.default_eml_viewer_failed";
// The desktop may ask the user before it changes the viewer; the request waits this long for the answer.
constexpr std::chrono::seconds kEmlRequestWait{60};

// An empty answer becomes JSON null, so the page can tell "unknown" from false.
nlohmann::ordered_json tristate_json(std::optional<bool> answer) {
  if (!answer) return nullptr;
  return *answer;
}

// A refusal is logged but still answered "requested"; only an error from make_default fails the
// command.
Outcome request_mail_app_body() {
  auto outcome = handler::make_default(handler::kMailtoType);
  if (!outcome) {
    logging::warn(kTarget, "[default-app] macOS 지정 요청 실패: {}", outcome.error());
    return fail(IpcError::validation_with_detail(kMailAppFailedKey, outcome.error()));
  }
  // The outcome shows only in the log and in the next check, as with a desktop that asks the user first.
  if (*outcome == handler::SetOutcome::done) {
    logging::info(kTarget, "[default-app] mailto 기본 앱 지정 완료");
  } else {
    logging::warn(kTarget, "[default-app] mailto 기본 앱 지정이 거부되었다");
  }
  logging::info(kTarget, "[default-app] macOS 기본 메일 앱 지정 요청");
  return nlohmann::ordered_json("requested");
}

asio::awaitable<Outcome> request_eml_viewer_body(CallContext, Args) {
  auto work = [] { return handler::make_default(handler::kEmlType, kEmlRequestWait); };
  auto outcome = co_await rt::spawn_blocking(std::move(work));
  if (!outcome) {
    logging::warn(kTarget, "[default-app] .eml 지정 요청 실패: {}", outcome.error());
    co_return fail(IpcError::validation_with_detail(kEmlViewerFailedKey, outcome.error()));
  }
  // Silence within the wait is neither consent nor refusal, hence "unknown" and no second query.
  if (*outcome == handler::SetOutcome::timed_out) {
    logging::warn(kTarget, "[default-app] .eml 승인 팝업 응답을 {}초 안에 받지 못했다", kEmlRequestWait.count());
    co_return nlohmann::ordered_json("unknown");
  }
  if (*outcome == handler::SetOutcome::refused) {
    logging::warn(kTarget, "[default-app] .eml 지정 거부 — domain={} code={}", "xdg-mime", "nonzero exit");
    co_return nlohmann::ordered_json("failed");
  }
  // A request that ended without error is not taken as proof: the handler is read back, and only
  // that reading can yield "set".
  auto check = [] { return handler::is_default(handler::kEmlType); };
  auto now_default = co_await rt::spawn_blocking(std::move(check));
  // Comparing with an engaged true rejects both an empty answer and false; testing the optional
  // alone would accept false as success.
  if (now_default == std::optional<bool>(true)) {
    logging::info(kTarget, "[default-app] .eml 기본 앱 지정 반영 확인");
    co_return nlohmann::ordered_json("set");
  }
  logging::warn(kTarget, "[default-app] .eml completion 은 오류가 없었는데 재조회가 {} 다",
                now_default ? "Some(false)" : "None");
  co_return nlohmann::ordered_json("unknown");
}

}  // namespace

void register_default_app(Registry& registry) {
  registry.add_sync("is_default_mail_app", {}, [](const CallContext&, const Args&) -> Outcome {
    return tristate_json(handler::is_default(handler::kMailtoType));
  });
  registry.add_sync("request_default_mail_app", {},
                    [](const CallContext&, const Args&) -> Outcome { return request_mail_app_body(); });
  registry.add_sync("is_default_eml_viewer", {}, [](const CallContext&, const Args&) -> Outcome {
    return tristate_json(handler::is_default(handler::kEmlType));
  });
  registry.add_async("request_default_eml_viewer", {}, request_eml_viewer_body);
}

}  // namespace brimlet::commands
