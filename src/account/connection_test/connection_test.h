#pragma once
// The account form's server check: open a real connection to one incoming (IMAP) or outgoing (SMTP) server with
// the settings typed into the form, authenticate, close it again, and answer one i18n key. Nothing is stored and
// no event is sent; the password lives only for the call.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brimlet::account::models {

struct TestConnectionRequest {
  std::string host;
  std::int64_t port = 0;
  std::string security;
  std::string username;
  std::string password;
  std::string server_type;  // "imap" or "smtp"
};

// Reads the request from its JSON form; the reason when a key is missing or of the wrong type.
std::optional<std::string> read_test_connection_request(const nlohmann::json& json, TestConnectionRequest& out);

}  // namespace brimlet::account::models

namespace brimlet::account::connection_test {

struct TestConnectionResult {
  bool success = false;
  std::string message;  // i18n key
};

// "success" first, then "message".
nlohmann::ordered_json to_json(const TestConnectionResult& result);

// Never fails: every failure is a result with success false and its key. A host that is empty or holds control
// characters is answered with "error.validation.invalid_host" before any connection is made.
asio::awaitable<TestConnectionResult> test_connection(models::TestConnectionRequest request);

struct BranchResult {
  std::string key;
  bool success = false;
};
asio::awaitable<BranchResult> test_imap(models::TestConnectionRequest request);
asio::awaitable<BranchResult> test_smtp(models::TestConnectionRequest request);

// The key for an IMAP connect failure text (TLS, time-out, transport, greeting BYE, temporary refusal, connection
// limit, else wrong credentials).
std::string imap_failure_key(std::string_view error_text);
// The key for an SMTP opening failure: 535 means wrong credentials, everything else an unreachable server.
std::string smtp_failure_key(std::optional<std::uint16_t> reply_code);

}  // namespace brimlet::account::connection_test
