#pragma once
// The one error type of the IPC boundary. Every command fails with an `IpcError`: a machine code the web UI
// branches on, an i18n key it translates, an optional free-text detail for logs and support, and optional named
// values for the translated text. Lower layers that have no `IpcError` at hand report keyed texts
// "error.<area>.<reason>: <detail>" (see keyed()); `split_keyed_message` turns them back into key and detail.
//
// The JSON form lives in error/ipc_error_json.h (nlohmann stays out of this header); to_json_text() gives it as text.
#include <fmt/core.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::error {

enum class ErrorCode : std::uint8_t {
  internal,
  validation,
  network,
  auth,
  not_found,
  database,
  photo_too_large,
  contact_validation,
  category_duplicate,
  invite_event_not_found,
  unsupported_component,
};

// "INTERNAL", "VALIDATION", ..., "UNSUPPORTED_COMPONENT".
std::string_view code_text(ErrorCode code) noexcept;
std::optional<ErrorCode> code_from_text(std::string_view text) noexcept;

// Key and detail of a keyed text.
struct KeyedMessage {
  std::string key;
  std::optional<std::string> detail;
  bool operator==(const KeyedMessage&) const = default;
};

// A text not starting with the bytes "error." is keyed "error.internal.unknown" with the whole text as its (present,
// possibly empty) detail. Otherwise the key is everything before the first ':' (untrimmed; the whole text when
// there is no colon) and the detail is the rest trimmed of Unicode white space, absent when that is empty.
KeyedMessage split_keyed_message(std::string text);

// "<key>: <detail>", or the key alone: how a lower layer reports a failure as text.
std::string keyed(std::string_view key, std::string_view detail);

inline constexpr std::string_view kUnknownKey = "error.internal.unknown";

struct IpcError {
  using Params = std::map<std::string, std::string>;  // ascending byte order of keys

  ErrorCode code = ErrorCode::internal;
  std::string message;
  std::optional<std::string> detail;  // absent and empty are different
  std::optional<Params> params;

  static IpcError internal(std::string message);
  static IpcError internal_with_detail(std::string message, std::string detail);
  static IpcError validation(std::string message);
  static IpcError validation_with_detail(std::string message, std::string detail);
  static IpcError validation_keyed(std::string text);
  static IpcError network(std::string message);
  static IpcError network_with_detail(std::string message, std::string detail);
  static IpcError auth(std::string message);
  static IpcError auth_with_detail(std::string message, std::string detail);
  static IpcError not_found(std::string message);
  static IpcError not_found_with_detail(std::string message, std::string detail);
  static IpcError database_with_detail(std::string message, std::string detail);
  static IpcError photo_too_large(std::uint64_t size, std::uint64_t limit);
  static IpcError contact_validation(std::string detail);
  static IpcError category_duplicate(std::string detail);
  static IpcError invite_event_not_found(std::string detail);
  static IpcError unsupported_component(std::string_view calendar_id, std::string_view required,
                                        std::string_view actual);

  // Conversions: a failure a lower layer reported as keyed text (INTERNAL); a JSON reader or writer failure
  // (its own message text); a database failure (the driver's message text, e.g. SQLite's error text).
  static IpcError from_keyed(std::string text);
  static IpcError from_serialization_failure(std::string what);
  static IpcError from_database_failure(std::string driver_message);

  // The same error with `params` replaced by these pairs (a later pair wins over an earlier one of the same key).
  IpcError with_params(std::vector<std::pair<std::string, std::string>> pairs) const&;
  IpcError with_params(std::vector<std::pair<std::string, std::string>> pairs) &&;

  // "[CODE] message": the form used in log lines.
  std::string display() const;
  // IpcError { code: CODE, message: "...", detail: Some("...") | None, params: Some({"k": "v"}) | None }
  std::string debug_text() const;
  // The JSON object: "code", "message", and "detail" / "params" only when present.
  std::string to_json_text() const;

  bool operator==(const IpcError&) const = default;
};

// Debug text, so that test failures print something readable.
std::ostream& operator<<(std::ostream& out, const IpcError& error);

}  // namespace brimlet::error

// "{}" formats the display text.
template <>
struct fmt::formatter<brimlet::error::IpcError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const brimlet::error::IpcError& error, FormatContext& ctx) const {
    auto out = ctx.out();
    for (char c : error.display()) *out++ = c;
    return out;
  }
};
