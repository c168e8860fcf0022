/*
 * Turns a backend reply to an authentication request into one AuthVerdict and describes the same
 * reply in short texts. extension_code reduces an error's code to a number, a text or nothing;
 * error_verdict weighs that with the lowercased message, and classify_auth_response keeps the
 * highest verdict in the list. The functions share no state. They check JSON types before reading,
 * so a reply of an unexpected shape gets a default answer.
 */
#include "auth/rework/classify.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "ascii/ascii.h"
#include "logging/redact.h"

namespace brimlet::auth::rework::refresh {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

bool is_e3q8(const std::string& text) { return text.size() == 4 && ascii::lower(text) == "e3q8"; }

// The status code the backend quotes after "result.status_code" in a code-600 message.
std::optional<std::uint16_t> quoted_status(const std::string& msg) {
  // Expects text already lowercased, as error_verdict passes it. "result.status_code: 401" gives
  // 401; only blanks and colons may stand before the digits, and only the first occurrence is
  // tried.
  auto at = msg.find("result.status_code");
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + std::string_view("result.status_code").size();
  while (i < msg.size() && (is_space(msg[i]) || msg[i] == ':')) ++i;
  std::size_t start = i;
  while (i < msg.size() && msg[i] >= '0' && msg[i] <= '9') ++i;
  if (i == start) return std::nullopt;
  std::uint16_t value = 0;
  // A number above 65535 does not fit and counts as no quoted status, rather than being cut to a
  // wrong one.
  auto [ptr, ec] = std::from_chars(msg.data() + start, msg.data() + i, value);
  if (ec != std::errc() || ptr != msg.data() + i) return std::nullopt;
  return value;
}

// The code is weighed before the message: the e3q8 text and the listed numbers decide at once, and
// only other codes, or none, reach the phrase checks at the end.
AuthVerdict error_verdict(const nlohmann::json& error) {
  std::string msg;
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string()) msg = ascii::lower(it->get<std::string>());
  }
  auto code = extension_code(error);
  if (auto* text = std::get_if<std::string>(&code); text && is_e3q8(*text)) return AuthVerdict::Transient;
  if (auto* number = std::get_if<std::uint64_t>(&code)) {
    switch (*number) {
      case 402:
      case 606:
      case 607:
      case 700:
        return AuthVerdict::Rejected;
      // This case always returns, so a code 600 whose message says "refresh token has expired" is
      // Transient and not Graced. A quoted status outside the three, such as 500, still goes
      // through the phrases below.
      case 600: {
        auto quoted = quoted_status(msg);
        if (quoted && (*quoted == 400 || *quoted == 401 || *quoted == 403)) return AuthVerdict::Rejected;
        for (std::string_view needle :
             {"not exists user", "not match account email", "cannot unpack non-iterable", "not match access token"}) {
          if (contains(msg, needle)) return AuthVerdict::Rejected;
        }
        return AuthVerdict::Transient;
      }
      default:
        break;
    }
  }
  if (contains(msg, "refresh token has expired")) return AuthVerdict::Graced;
  for (std::string_view needle :
       {"signature has expired", "signature verification failed", "not enough segments", "token has been revoked"}) {
    if (contains(msg, needle)) return AuthVerdict::Permanent;
  }
  // An unrecognised error counts as Transient, so new backend wording does not by itself end in a
  // harsher verdict.
  return AuthVerdict::Transient;
}

// Missing, wrongly typed and empty lists all give nullptr. classify_auth_response makes its own
// checks because it must tell a wrong type from an absent list.
const nlohmann::json* error_list(const nlohmann::json& body) {
  if (!body.is_object()) return nullptr;
  auto it = body.find("errors");
  if (it == body.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

// Cuts after `limit` code points, never inside a UTF-8 sequence.
std::pair<std::string, bool> cut_chars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx, so only the first byte of a code point is
    // counted. Text of exactly `limit` code points comes back whole with false.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return {text.substr(0, i), true};
      ++count;
    }
  }
  return {text, false};
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    if (is_space(c)) {
      // Whitespace is only noted here and written before the next visible character, so leading
      // and trailing runs vanish: "  a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string_view verdict_name(AuthVerdict verdict) noexcept {
  switch (verdict) {
    case AuthVerdict::Success:
      return "Success";
    case AuthVerdict::Transient:
      return "Transient";
    case AuthVerdict::Graced:
      return "Graced";
    case AuthVerdict::Permanent:
      return "Permanent";
    case AuthVerdict::Rejected:
      return "Rejected";
  }
  // Reached only by a value outside the enumerators handled above.
  return "Transient";
}

ExtensionCode extension_code(const nlohmann::json& error) {
  if (!error.is_object()) return std::monostate{};
  auto ext = error.find("extensions");
  if (ext == error.end() || !ext->is_object()) return std::monostate{};
  auto it = ext->find("code");
  if (it == ext->end()) return std::monostate{};
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A negative number counts as no code at all, while the string "-5" is kept as text further
  // down.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::monostate{};
  }
  if (it->is_string()) {
    const auto& raw = it->get_ref<const std::string&>();
    auto t = trim(raw);
    // Blanks and one plus sign are dropped before the digit test, so " +600 " equals the number
    // 600 for the callers.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
      if (ec == std::errc() && ptr == t.data() + t.size()) return value;
    }
    // The untrimmed text is returned, also for digits that overflow 64 bits. A code of "e3q8" with
    // blanks around it therefore fails the length test in is_e3q8.
    return raw;
  }
  return std::monostate{};
}

AuthVerdict classify_auth_response(int status, const nlohmann::json& body) {
  // The HTTP status counts only when "errors" is missing, null or empty. A 200 whose list holds
  // code 402 is Rejected, and "errors" of another type is Transient even with a 200.
  const AuthVerdict fallback = status >= 200 && status <= 299 ? AuthVerdict::Success : AuthVerdict::Transient;
  if (!body.is_object()) return fallback;
  auto it = body.find("errors");
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_array()) return AuthVerdict::Transient;
  if (it->empty()) return fallback;
  AuthVerdict worst = AuthVerdict::Success;
  // std::max compares the enumerators, so the order in which AuthVerdict declares them is the
  // ranking of severity; reordering them changes the result for mixed lists.
  for (const auto& error : *it) worst = std::max(worst, error_verdict(error));
  return worst;
}

// True needs a non-empty list in which each error has code 600 or e3q8; one other error makes it
// false. A code 600 counts here even where error_verdict calls it Rejected, since the message is
// not read.
bool has_known_transient_code(const nlohmann::json& body) {
  const auto* errors = error_list(body);
  if (!errors) return false;
  for (const auto& error : *errors) {
    auto code = extension_code(error);
    auto* number = std::get_if<std::uint64_t>(&code);
    auto* text = std::get_if<std::string>(&code);
    if (!(number && *number == 600) && !(text && is_e3q8(*text))) return false;
  }
  return true;
}

std::string classify_rotation(const nlohmann::json& body, std::string_view sent_refresh_token) {
  const nlohmann::json* value = nullptr;
  if (body.is_object()) {
    auto data = body.find("data");
    if (data != body.end() && data->is_object()) {
      auto rt = data->find("refreshToken");
      if (rt != data->end() && rt->is_object()) {
        auto token = rt->find("refreshToken");
        if (token != rt->end()) value = &*token;
      }
    }
  }
  // A gap at any level of the path, or a token that is not a string, gives "absent". An empty
  // string is still a value and reads as "rotated" unless an empty token was sent.
  if (!value || !value->is_string()) return "absent";
  return value->get_ref<const std::string&>() == sent_refresh_token ? "same" : "rotated";
}

std::string unclassified_error_summary(const nlohmann::json& body) {
  const auto* errors = error_list(body);
  if (!errors) return "errors 없음";
  std::string out;
  const std::size_t shown = std::min<std::size_t>(errors->size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& error = (*errors)[i];
    auto code = extension_code(error);
    // The dash stays when extension_code finds nothing, which includes negative numbers.
    std::string c = "-";
    if (auto* number = std::get_if<std::uint64_t>(&code)) c = std::to_string(*number);
    if (auto* text = std::get_if<std::string>(&code)) c = cut_chars(*text, 20).first;
    std::string message;
    if (error.is_object()) {
      auto it = error.find("message");
      if (it != error.end() && it->is_string()) message = it->get<std::string>();
    }
    // Redaction sees the whole message before the cut, because a secret cut at 120 code points
    // might no longer be recognised. Collapsing whitespace first keeps line breaks out of the
    // summary.
    auto [m, cut] = cut_chars(logging::redact::redact(collapse_whitespace(message)), 120);
    if (i > 0) out += "; ";
    out += "code=" + c + " message=\"" + m + (cut ? "…" : "") + "\"";
  }
  // Counts the errors left out: a list of five shows three and ends in " (+2)".
  if (errors->size() > 3) out += " (+" + std::to_string(errors->size() - 3) + ")";
  return out;
}

}  // namespace brimlet::auth::rework::refresh
