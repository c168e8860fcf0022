#pragma once
// The failure of every Google API call: ten kinds with their texts, the reading of a rate-limit delay and of
// Google's service-disabled and insufficient-scope denials, and the conversions for synchronisation and IPC.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/ipc_error.h"
#include "sync/sync_error.h"

namespace brimlet::gmail {

enum class TransportStage { connect, transport, token_refresh };

class GmailError {
 public:
  enum class Kind { http, transport, local, auth, rate_limited, not_found, gone, parse, service_disabled, cancelled };

  static GmailError http(std::uint16_t status, std::string body) { return {Kind::http, std::move(body), status}; }
  static GmailError transport(TransportStage stage, std::string text) {
    GmailError e{Kind::transport, std::move(text)};
    e.stage_ = stage;
    return e;
  }
  // `connect_failed`: the HTTP client could not establish the connection.
  static GmailError from_http_error(bool connect_failed, std::string text) {
    return transport(connect_failed ? TransportStage::connect : TransportStage::transport, std::move(text));
  }
  static GmailError local(std::string text) { return {Kind::local, std::move(text)}; }
  static GmailError of(Kind kind, std::string text) { return {kind, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  std::uint16_t status() const noexcept { return status_; }
  TransportStage stage() const noexcept { return stage_; }

  std::string display() const;
  // Without the kind's prefix: "<status>: <message>", "<stage>: <message>", or the message.
  std::string payload() const;
  // The server's delay carried in a rate-limited message ("<status>: [retry_after=<ms>ms] ...").
  std::optional<std::chrono::milliseconds> retry_after() const;

  // The text a Google pass ends with: an answer that cannot be taken keyed "error.network.response_parse_failed", a
  // request that failed or was refused "error.network.request_failed" (both answered as network failures, the
  // server's and not the program's), a cancellation its message, every other kind its display text.
  std::string failure_text() const;

  sync::provider::SyncError to_sync_error() const;
  error::IpcError to_ipc_error() const;

 private:
  GmailError(Kind kind, std::string message, std::uint16_t status = 0)
      : kind_(kind), message_(std::move(message)), status_(status) {}
  Kind kind_;
  std::string message_;
  std::uint16_t status_ = 0;
  TransportStage stage_ = TransportStage::transport;
};

enum class GoogleDenial { none, service_disabled, insufficient_scope };
GoogleDenial google_denial(std::string_view body);
GmailError http_or_service_disabled(std::uint16_t status, std::string_view body);
GmailError classify_rate_limited_or_http(std::uint16_t status, std::string_view body);
std::optional<std::string> domain_unavailable_reason(const GmailError& error);

}  // namespace brimlet::gmail
