/*
 * Classifies failed Google API answers and renders a `GmailError` for its different readers. A
 * refused answer goes in as a status and body, and the classifiers choose its kind, looking for a
 * rate limit before a disabled service. The kind then decides the text prefix, the synchronisation
 * or IPC error, and whether a write may have taken effect. Rate-limited and service-disabled
 * errors carry the status inside the message, because `of` leaves the status member at 0.
 */
#include "gmail/error.h"
#include "gmail/write_outcome.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "ascii/ascii.h"
#include "json_input/json_input.h"

namespace brimlet::gmail {
namespace {

std::string_view stage_text(TransportStage s) {
  switch (s) {
    case TransportStage::connect: return "connect: ";
    case TransportStage::token_refresh: return "token_refresh: ";
    case TransportStage::transport: break;
  }
  return "transport: ";
}

// The kinds that give an empty word are http, transport and cancelled, which `display` handles
// before it asks for one.
std::string_view kind_word(GmailError::Kind k) {
  using K = GmailError::Kind;
  switch (k) {
    case K::local: return "local";
    case K::auth: return "auth";
    case K::rate_limited: return "rate_limited";
    case K::not_found: return "not_found";
    case K::gone: return "gone";
    case K::parse: return "parse";
    case K::service_disabled: return "service_disabled";
    default: break;
  }
  return "";
}

}  // namespace

// Http and transport failures share the "gmail.http" prefix: status 500 gives "gmail.http: 500:
// <body>", a failed connection "gmail.http: connect: <text>". A cancellation has no prefix.
std::string GmailError::display() const {
  switch (kind_) {
    case Kind::http: return fmt::format("gmail.http: {}: {}", status_, message_);
    case Kind::transport: return fmt::format("gmail.http: {}{}", stage_text(stage_), message_);
    case Kind::cancelled: return message_;
    default: break;
  }
  return fmt::format("gmail.{}: {}", kind_word(kind_), message_);
}

std::string GmailError::payload() const {
  if (kind_ == Kind::http) return fmt::format("{}: {}", status_, message_);
  if (kind_ == Kind::transport) return fmt::format("{}{}", stage_text(stage_), message_);
  return message_;
}

// Reads the delay by position: in "429: [retry_after=1500ms] slow down" the text after the first
// ": " must begin with the mark, and the digits up to "ms" give 1500. Any other shape, a sign
// other than one leading plus, or a number out of range gives none, not a partial value.
std::optional<std::chrono::milliseconds> GmailError::retry_after() const {
  if (kind_ != Kind::rate_limited) return std::nullopt;
  const auto colon = message_.find(": ");
  if (colon == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(message_).substr(colon + 2);
  constexpr std::string_view mark = "[retry_after=";
  if (!rest.starts_with(mark)) return std::nullopt;
  rest.remove_prefix(mark.size());
  const auto ms = rest.find("ms");
  if (ms == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, ms);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying that v * 10 + digit still fits in 64 bits, since unsigned
    // arithmetic would wrap silently.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The duration counts in a signed type, so the upper part of the unsigned range has to be
  // refused before the cast.
  if (v > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(v));
}

std::string GmailError::failure_text() const {
  switch (kind_) {
    case Kind::parse: return "error.network.response_parse_failed: " + message_;
    case Kind::http:
    case Kind::transport: return "error.network.request_failed: " + payload();
    case Kind::cancelled: return message_;
    default: break;
  }
  return display();
}

// Rate limits count as connection failures here, together with http and transport. Not found,
// gone, parse and service disabled end as protocol errors with the full display text, so their
// kind stays readable in it.
sync::provider::SyncError GmailError::to_sync_error() const {
  using sync::provider::SyncError;
  switch (kind_) {
    case Kind::http:
    case Kind::transport: return SyncError::connection(payload());
    case Kind::rate_limited: return SyncError::connection(message_);
    case Kind::local: return SyncError::storage(message_);
    case Kind::auth: return SyncError::auth(message_);
    case Kind::cancelled: {
      std::string_view rest = message_;
      // 15 is the length of "sync.cancelled:". The prefix and the spaces after it are cut, so
      // "sync.cancelled: by user" passes on "by user".
      if (rest.starts_with("sync.cancelled:")) rest.remove_prefix(15);
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
      return SyncError::cancelled(std::string(rest));
    }
    default: break;
  }
  return SyncError::protocol(display());
}

// Not found and gone get keys for an expired history and an expired sync token. A new kind left
// without a case here would be reported as a cancellation.
error::IpcError GmailError::to_ipc_error() const {
  using error::IpcError;
  switch (kind_) {
    case Kind::http:
    case Kind::transport: return IpcError::network_with_detail("error.gmail.request_failed", payload());
    case Kind::local: return IpcError::database_with_detail("error.gmail.request_failed", message_);
    case Kind::auth: return IpcError::auth_with_detail("error.gmail.auth_failed", message_);
    case Kind::rate_limited: return IpcError::network_with_detail("error.gmail.rate_limited", message_);
    case Kind::not_found: return IpcError::not_found_with_detail("error.gmail.history_expired", message_);
    case Kind::gone: return IpcError::not_found_with_detail("error.gmail.sync_token_expired", message_);
    case Kind::parse: return IpcError::internal_with_detail("error.gmail.request_failed", message_);
    case Kind::service_disabled: return IpcError::validation_with_detail("error.gmail.service_disabled", message_);
    case Kind::cancelled: break;
  }
  return IpcError::internal_with_detail("error.sync.cancelled", message_);
}

// Looks for a denial in the body's "error" object, by its reasons and its message. A body that is
// not JSON or has another shape gives `none`, so a plain error page stays an ordinary http
// failure.
GoogleDenial google_denial(std::string_view body) {
  const auto doc = json_input::parse_or_discarded(body);
  if (doc.is_discarded() || !doc.is_object()) return GoogleDenial::none;
  auto err = doc.find("error");
  if (err == doc.end() || !err->is_object()) return GoogleDenial::none;
  std::vector<std::string> reasons;
  // Reasons may stand in either list, so both are gathered; entries that are no objects or have no
  // text reason are skipped.
  for (const char* list : {"errors", "details"}) {
    auto it = err->find(list);
    if (it == err->end() || !it->is_array()) continue;
    for (const auto& e : *it)
      if (e.is_object())
        if (auto r = e.find("reason"); r != e.end() && r->is_string()) reasons.push_back(r->get<std::string>());
  }
  std::string message;
  if (auto m = err->find("message"); m != err->end() && m->is_string()) message = ascii::lower(m->get<std::string>());
  // Reasons are compared exactly, case included, while the message is lower-cased first and
  // searched for a phrase.
  auto has = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(reasons.begin(), reasons.end(), [&](const std::string& r) {
      return std::find(names.begin(), names.end(), r) != names.end();
    });
  };
  // A disabled service is tested before a missing scope, so it wins when a body shows signs of
  // both.
  if (message.find("service not enabled") != std::string::npos) return GoogleDenial::service_disabled;
  if (has({"SERVICE_DISABLED", "notACalendarUser"})) return GoogleDenial::service_disabled;
  if (message.find("insufficient authentication scopes") != std::string::npos) return GoogleDenial::insufficient_scope;
  if (has({"insufficientPermissions", "ACCESS_TOKEN_SCOPE_INSUFFICIENT"})) return GoogleDenial::insufficient_scope;
  return GoogleDenial::none;
}

GmailError http_or_service_disabled(std::uint16_t status, std::string_view body) {
  if (google_denial(body) == GoogleDenial::service_disabled)
    return GmailError::of(GmailError::Kind::service_disabled, fmt::format("{}: {}", status, body));
  return GmailError::http(status, std::string(body));
}

// Rate limits are recognised by status 429 or by the body, so a 403 whose body names
// "rateLimitExceeded" counts too. The search minds case, so that word does not match inside
// "userRateLimitExceeded", which needs its own test. The "<status>: " in front of the body is the
// part `retry_after` skips.
GmailError classify_rate_limited_or_http(std::uint16_t status, std::string_view body) {
  if (status == 429 || body.find("rateLimitExceeded") != std::string_view::npos ||
      body.find("userRateLimitExceeded") != std::string_view::npos)
    return GmailError::of(GmailError::Kind::rate_limited, fmt::format("{}: {}", status, body));
  return http_or_service_disabled(status, body);
}

// Gives a reason only for a disabled service or a plain 403; none means that the failure is not a
// matter of access. For an http error the message is the bare body, so it can be parsed again
// here.
std::optional<std::string> domain_unavailable_reason(const GmailError& e) {
  if (e.kind() == GmailError::Kind::service_disabled) return std::string("서비스 비활성화(service disabled)");
  if (e.kind() == GmailError::Kind::http && e.status() == 403)
    return google_denial(e.message()) == GoogleDenial::insufficient_scope ? std::string("scope 미부여(403)")
                                                                          : std::string("권한 없음(403)");
  return std::nullopt;
}

// Tells whether the server may have carried out a write that was reported as failed. A 4xx answer
// is a refusal, except 408, where the request timed out; 503 or 302 leaves it open.
bool write_may_have_landed(const GmailError& error) {
  switch (error.kind()) {
    case GmailError::Kind::http: return error.status() < 400 || error.status() > 499 || error.status() == 408;
    // A failure while connecting or refreshing the token comes before the write is sent.
    case GmailError::Kind::transport: return error.stage() == TransportStage::transport;
    // An answer that could not be read still means that the server answered.
    case GmailError::Kind::parse: return true;
    default: return false;
  }
}

}  // namespace brimlet::gmail
