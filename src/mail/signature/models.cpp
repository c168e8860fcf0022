/*
 * Turns signature records into the forms that leave the process and prepares the text that goes
 * into them. Source names map both ways between text and enum, a record becomes ordered JSON, and
 * an oversize error becomes a validation error with readable sizes. Titles are shortened on
 * character boundaries by stepping through UTF-8 sequences, and sender tokens in the HTML are
 * replaced with escaped account values. The functions share no state and may be called in any
 * order.
 */
#include "mail/signature/models.h"

#include <nlohmann/json.hpp>

#include <array>

#include "mail/compose/limits.h"

namespace brimlet::mail::signature::models {

SignatureSource parse_source(std::string_view text) {
  if (text == "local") return SignatureSource::local;
  if (text == "appconfig") return SignatureSource::appconfig;
  return SignatureSource::server;
}

std::string_view source_text(SignatureSource source) {
  switch (source) {
    case SignatureSource::appconfig:
      return "appconfig";
    case SignatureSource::local:
      return "local";
    // There is no default label, so a compiler can warn when an enumerator is added without a
    // text; the return after the switch serves the server case.
    case SignatureSource::server:
      break;
  }
  return "server";
}

nlohmann::ordered_json to_json(const Signature& s) {
  nlohmann::ordered_json out;
  out["id"] = s.id;
  out["account_id"] = s.account_id;
  out["signature_id"] = s.signature_id;
  out["title"] = s.title;
  out["html_content"] = s.html_content;
  out["is_default"] = s.is_default;
  out["is_editable"] = s.is_editable;
  out["source"] = std::string(source_text(s.source));
  out["updated_at"] = s.updated_at;
  return out;
}

error::IpcError to_ipc_error(const SignatureTooLarge& e) {
  auto out = error::IpcError::validation("error.signature.too_large");
  out.params = error::IpcError::Params{{"size", compose::format_bytes(e.size)},
                                       {"limit", compose::format_bytes(kSignatureMaxBytes)}};
  return out;
}

bool is_local_id(std::string_view signature_id) { return signature_id.starts_with(kLocalPrefix); }

namespace {

// Length of the UTF-8 sequence that starts at `i`, or 1 when it is not a well-formed one.
std::size_t title_scalar_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // ASCII and stray bytes both end here with 1. The length test also keeps the loop below from
  // reading past the end when the text stops in mid-sequence.
  if (n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::string placeholder_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void placeholder_replace_all(std::string& text, std::string_view token, std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
    out.append(text, from, at - from);
    out += value;
    from = at + token.size();
  }
  // Every match moves `from` past a non-empty token, so zero means nothing was found and the text
  // stays untouched. In "Hi ${email}!" the match is at 3, `from` becomes 11 and the tail "!" is
  // appended below.
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string cut_title(std::string_view title) {
  std::size_t i = 0;
  // Steps over whole sequences, so the cut never splits a character: 60 characters of three bytes
  // each are cut at byte 150.
  for (std::size_t count = 0; i < title.size() && count < kTitleMaxScalars; ++count) i += title_scalar_length(title, i);
  return std::string(title.substr(0, i));
}

std::string fill_placeholders(std::string html, const std::optional<std::string>& display_name,
                              const std::optional<std::string>& email) {
  // These strings must outlive the loop below, because the token table holds only views of them. A
  // missing value gives an empty text, which removes its token.
  const std::string name_text = display_name ? placeholder_escape(*display_name) : std::string();
  const std::string email_text = email ? placeholder_escape(*email) : std::string();
  const std::array<std::pair<std::string_view, std::string_view>, 6> tokens{{{"${display_name}", name_text},
                                                                             {"${email}", email_text},
                                                                             {"${company}", ""},
                                                                             {"${job_title}", ""},
                                                                             {"${department}", ""},
                                                                             {"${mobile}", ""}}};
  for (const auto& [token, value] : tokens) placeholder_replace_all(html, token, value);
  return html;
}

}  // namespace brimlet::mail::signature::models
