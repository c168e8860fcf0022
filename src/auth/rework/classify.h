#pragma once
// Reading the backend's answers to its token mutations (renewal of the backend pair, provider tokens): whether
// the credential is dead, the backend is having a bad moment, or the account is refused. Pure functions.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brimlet::auth::rework::refresh {

// Mildest to most severe; comparisons follow this order.
enum class AuthVerdict : std::uint8_t { Success, Transient, Graced, Permanent, Rejected };
std::string_view verdict_name(AuthVerdict verdict) noexcept;

// The extension code of one error: absent, a number, or a text as the body holds it.
using ExtensionCode = std::variant<std::monostate, std::uint64_t, std::string>;

ExtensionCode extension_code(const nlohmann::json& error);
AuthVerdict classify_auth_response(int status, const nlohmann::json& body);
// Every error carries 600 or "e3q8" (the backend's own temporary failures); false without errors.
bool has_known_transient_code(const nlohmann::json& body);
// "rotated", "same" or "absent": what the renewal answer did with the refresh token that was sent.
std::string classify_rotation(const nlohmann::json& body, std::string_view sent_refresh_token);
// At most three errors, redacted and cut, for a log line.
std::string unclassified_error_summary(const nlohmann::json& body);

}  // namespace brimlet::auth::rework::refresh
