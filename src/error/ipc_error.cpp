/*
 * Builds the errors that go to the page, each a code, a message key and an optional detail, and
 * turns them into text. Keyed texts of the form "key: detail" are split in one place, which the
 * keyed factories here share. The remaining factories pair a code with the caller's message or
 * with a fixed key. Parameters are attached afterwards, and replace those set before.
 */
#include "error/ipc_error.h"

#include <ostream>

#include <fmt/format.h>

namespace brimlet::error {
namespace {

// The position of each text is the numeric value of its error code, and the lookups in both
// directions rely on it. A new code needs its text at the same position, or every later one
// shifts.
constexpr std::string_view kCodeTexts[] = {
    "INTERNAL",       "VALIDATION",         "NETWORK",            "AUTH",
    "NOT_FOUND",      "DATABASE",           "PHOTO_TOO_LARGE",    "CONTACT_VALIDATION",
    "CATEGORY_DUPLICATE", "INVITE_EVENT_NOT_FOUND", "UNSUPPORTED_COMPONENT",
};

IpcError make(ErrorCode code, std::string message, std::optional<std::string> detail = std::nullopt) {
  IpcError error;
  error.code = code;
  error.message = std::move(message);
  error.detail = std::move(detail);
  return error;
}

// Length of the Unicode white space character starting at `at` (UTF-8), or 0.
std::size_t space_length_at(std::string_view text, std::size_t at) {
  // Reading past the end gives 0, which no white space test accepts, so a sequence cut off at the
  // end of the text counts as no space.
  auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
  unsigned char c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;                  // NEL, NBSP
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;                     // OGHAM SPACE MARK
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned char last = byte(2);
    // The last byte 0x80 to 0x8A covers U+2000 to U+200A; 0xA8, 0xA9 and 0xAF are U+2028, U+2029
    // and U+202F. The zero width space U+200B ends in 0x8B and is kept.
    if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF) return 3;  // U+2000..
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;                     // MEDIUM MATHEMATICAL SPACE
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;                     // IDEOGRAPHIC SPACE
  return 0;
}

// The result is a view into the caller's text, so it must not outlive that text or a change to it.
std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = space_length_at(text, 0);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // To find the last character, the start moves back over UTF-8 continuation bytes: for a text
    // ending in E3 80 80 it goes from the last 80 to E3, and all three bytes go at once.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = space_length_at(text, start);
    // The space must reach exactly to the end. With a space followed by a stray byte 0x80, the
    // start lands on the space, but its length of 1 stops short of the end, so nothing is cut.
    if (length == 0 || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

// Only quotes, backslashes, newlines, carriage returns and tabs are escaped; other control
// characters and UTF-8 bytes pass unchanged, so the result is for reading and not guaranteed to be
// valid JSON.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string_view code_text(ErrorCode code) noexcept {
  auto index = static_cast<std::size_t>(code);
  // A value outside the table, such as one cast from a number, reads as INTERNAL instead of
  // indexing past the end.
  return index < std::size(kCodeTexts) ? kCodeTexts[index] : "INTERNAL";
}

// The match is exact and case-sensitive; an unknown text gives none, so the caller chooses the
// fallback.
std::optional<ErrorCode> code_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kCodeTexts); ++i) {
    if (kCodeTexts[i] == text) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

KeyedMessage split_keyed_message(std::string text) {
  // A text without the prefix is no key at all: "disk full" becomes the detail under the unknown
  // key, so its wording is not lost.
  if (!std::string_view(text).starts_with("error.")) return {std::string(kUnknownKey), std::move(text)};
  // The first colon splits, and later ones stay in the detail: "error.network.timeout: host:443"
  // gives the key "error.network.timeout" and the detail "host:443".
  std::size_t colon = text.find(':');
  if (colon == std::string::npos) return {std::move(text), std::nullopt};
  std::string_view rest = trim_unicode(std::string_view(text).substr(colon + 1));
  std::optional<std::string> detail;
  // The detail is copied out before the text is cut at the colon, because the view points into
  // that same text. A detail of white space only becomes none.
  if (!rest.empty()) detail.emplace(rest);
  text.resize(colon);
  return {std::move(text), std::move(detail)};
}

// The counterpart of the split: a key that starts with "error." and holds no colon comes back
// unchanged, as does a detail without white space at its ends.
std::string keyed(std::string_view key, std::string_view detail) {
  if (detail.empty()) return std::string(key);
  return fmt::format("{}: {}", key, detail);
}

IpcError IpcError::internal(std::string message) { return make(ErrorCode::internal, std::move(message)); }
IpcError IpcError::internal_with_detail(std::string message, std::string detail) {
  return make(ErrorCode::internal, std::move(message), std::move(detail));
}
IpcError IpcError::validation(std::string message) { return make(ErrorCode::validation, std::move(message)); }
IpcError IpcError::validation_with_detail(std::string message, std::string detail) {
  return make(ErrorCode::validation, std::move(message), std::move(detail));
}
IpcError IpcError::validation_keyed(std::string text) {
  KeyedMessage keyed = split_keyed_message(std::move(text));
  return make(ErrorCode::validation, std::move(keyed.key), std::move(keyed.detail));
}
IpcError IpcError::network(std::string message) { return make(ErrorCode::network, std::move(message)); }
IpcError IpcError::network_with_detail(std::string message, std::string detail) {
  return make(ErrorCode::network, std::move(message), std::move(detail));
}
IpcError IpcError::auth(std::string message) { return make(ErrorCode::auth, std::move(message)); }
IpcError IpcError::auth_with_detail(std::string message, std::string detail) {
  return make(ErrorCode::auth, std::move(message), std::move(detail));
}
IpcError IpcError::not_found(std::string message) { return make(ErrorCode::not_found, std::move(message)); }
IpcError IpcError::not_found_with_detail(std::string message, std::string detail) {
  return make(ErrorCode::not_found, std::move(message), std::move(detail));
}
IpcError IpcError::database_with_detail(std::string message, std::string detail) {
  return make(ErrorCode::database, std::move(message), std::move(detail));
}
// The numbers travel in the detail as text: a size of 6000 against a limit of 5000 gives
// "size=6000; limit=5000".
IpcError IpcError::photo_too_large(std::uint64_t size, std::uint64_t limit) {
  return make(ErrorCode::photo_too_large, "error.shared_contacts.editor.photo_too_large",
              fmt::format("size={}; limit={}", size, limit));
}
IpcError IpcError::contact_validation(std::string detail) {
  return make(ErrorCode::contact_validation, "error.shared_contacts.editor.validation.email", std::move(detail));
}
IpcError IpcError::category_duplicate(std::string detail) {
  return make(ErrorCode::category_duplicate, "error.shared_contacts.category.duplicate", std::move(detail));
}
IpcError IpcError::invite_event_not_found(std::string detail) {
  return make(ErrorCode::invite_event_not_found, "error.mail.invite_event_not_found", std::move(detail));
}
IpcError IpcError::unsupported_component(std::string_view calendar_id, std::string_view required,
                                         std::string_view actual) {
  return make(ErrorCode::unsupported_component, "calendar.errors.unsupported_component",
              fmt::format("calendar_id={}; required={}; actual={}", calendar_id, required, actual));
}

// The code is internal whatever the key says, even for one under "error.network.";
// from_keyed_failure is the variant that looks at the prefix.
IpcError IpcError::from_keyed(std::string text) {
  KeyedMessage keyed = split_keyed_message(std::move(text));
  return make(ErrorCode::internal, std::move(keyed.key), std::move(keyed.detail));
}
IpcError IpcError::from_serialization_failure(std::string what) {
  // The JSON library's reason without its "[json.exception.<kind>.<id>] " tag.
  if (what.starts_with("[json.exception.")) {
    // Searching for the bracket with its space finds the end of the tag:
    // "[json.exception.type_error.302] type must be string" keeps "type must be string". If it is
    // not found, the text stays whole.
    const auto end = what.find("] ");
    if (end != std::string::npos) what.erase(0, end + 2);
  }
  return make(ErrorCode::internal, "error.internal.serialization_failed", std::move(what));
}
// The driver's words go into the detail, while the message stays a fixed key.
IpcError IpcError::from_database_failure(std::string driver_message) {
  return make(ErrorCode::database, "error.database.query_failed", std::move(driver_message));
}

IpcError IpcError::with_params(std::vector<std::pair<std::string, std::string>> pairs) const& {
  IpcError copy = *this;
  // The move selects the overload for temporaries, which does the work on the copy; without it
  // this overload would call itself without end.
  return std::move(copy).with_params(std::move(pairs));
}

IpcError IpcError::with_params(std::vector<std::pair<std::string, std::string>> pairs) && {
  Params map;
  // For a key given twice the last value wins: n=1 followed by n=2 leaves n=2.
  for (auto& [key, value] : pairs) map.insert_or_assign(std::move(key), std::move(value));
  // Earlier parameters are replaced, not merged. An empty list still sets an empty map, which the
  // debug text shows as "Some({})" and not "None".
  params = std::move(map);
  return std::move(*this);
}

// Detail and parameters are left out here; debug_text and the stream operator show them.
std::string IpcError::display() const { return fmt::format("[{}] {}", code_text(code), message); }

std::string IpcError::debug_text() const {
  std::string out = "IpcError { code: ";
  out += code_text(code);
  out += ", message: ";
  append_quoted(out, message);
  out += ", detail: ";
  if (detail) {
    out += "Some(";
    append_quoted(out, *detail);
    out += ')';
  } else {
    out += "None";
  }
  out += ", params: ";
  if (params) {
    out += "Some({";
    bool first = true;
    for (const auto& [key, value] : *params) {
      if (!first) out += ", ";
      first = false;
      append_quoted(out, key);
      out += ": ";
      append_quoted(out, value);
    }
    out += "})";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const IpcError& error) { return out << error.debug_text(); }

}  // namespace brimlet::error
