/*
 * Splits a mailto link into recipients and query fields, decoding each piece only after the split
 * so that escaped separators stay inside their values. Addresses are collected in lists and joined
 * at the end, while subject and body are stored directly. Unknown keys are ignored.
 */
#include "startup_input/mailto.h"

#include <algorithm>
#include <cctype>

#include "ascii/ascii.h"
#include "mail/mailto/mailto.h"
#include "startup_input/url.h"

namespace brimlet::startup_input {
namespace {

using mail::mailto::join_non_empty;
using mail::mailto::sanitize_header;

std::string_view trim_spaces(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return ascii::istarts_with(text, prefix);
}

// Split at "," before decoding: an encoded comma stays inside its entry.
void append_addresses(std::string_view list, std::vector<std::string>& into) {
  // Entries left empty are dropped, so "a,,b" adds two. percent_decode runs without plus_is_space,
  // which keeps a literal "+" in an address.
  while (true) {
    auto comma = list.find(',');
    std::string entry = sanitize_header(percent_decode(list.substr(0, comma)));
    if (!entry.empty()) into.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Both CRLF and a lone CR become one LF: "a\r\nb\rc" turns into "a\nb\nc".
std::string normalise_line_breaks(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<MailtoFields> parse_mailto(std::string_view input) {
  std::string_view text = trim_spaces(input);
  if (!starts_with_ignoring_case(text, "mailto:")) return std::nullopt;
  text.remove_prefix(7);
  auto question = text.find('?');
  std::string_view addresses = text.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : text.substr(question + 1);

  std::vector<std::string> to, cc, bcc;
  append_addresses(addresses, to);
  MailtoFields fields;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // The key is decoded and lower-cased before comparison, so "Subject" and "%73ubject" both
    // match.
    const std::string key = ascii::lower(percent_decode(piece.substr(0, eq)));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (key == "to") {
      // Recipients from the query are appended to those before the "?", and repeated to, cc and
      // bcc keys accumulate.
      append_addresses(value, to);
    } else if (key == "cc") {
      append_addresses(value, cc);
    } else if (key == "bcc") {
      append_addresses(value, bcc);
    } else if (key == "subject") {
      // A repeated subject or body replaces the earlier one, unlike the address fields.
      fields.subject = sanitize_header(percent_decode(value));
    } else if (key == "body") {
      fields.body = normalise_line_breaks(percent_decode(value));
    }
  }
  fields.to = join_non_empty(to).value_or("");
  fields.cc = join_non_empty(cc);
  fields.bcc = join_non_empty(bcc);
  // An empty value counts as absent, so "subject=" gives the same result as no subject at all.
  if (fields.subject && fields.subject->empty()) fields.subject.reset();
  if (fields.body && fields.body->empty()) fields.body.reset();
  return fields;
}

}  // namespace brimlet::startup_input
