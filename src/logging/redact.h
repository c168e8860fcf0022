#pragma once
// Log redaction. Pure text functions that keep credentials and personal data out of log lines and
// crash reports. The rule table is compiled once per process (PCRE2, UTF + UCP, JIT when available) and shared by
// every thread; each thread keeps its own match data.
#include <string>
#include <string_view>

namespace brimlet::logging {

// Masks one address: its first character (a whole UTF-8 character; "_" when the local part is empty), "***@",
// then everything after the first "@" unchanged. A text without "@" comes back as it is.
std::string mask_email(std::string_view text);

// Masks a login name: an address as mask_email does; any other name keeps its first character, then "***".
std::string mask_user_name(std::string_view name);

namespace redact {

// Applies the ten redaction rules in order, plus the JWT rule after rule 3 ("JWT <token>", the backend's own
// authorization form, becomes "JWT <REDACTED>"), then masks every e-mail address. Returns the text itself (moved, no allocation) when nothing matched.
std::string redact(std::string text);

// The same without a copy of the input: returns false and leaves `out` untouched when nothing matched, otherwise
// returns true with the redacted text in `out`.
bool redact_to(std::string_view text, std::string& out);

// Reduces a URL to its shape: the query after the first "?" and the fragment after the first "#" become the list
// of their parameter names; the result is capped at 300 characters followed by "…(truncated)".
std::string redact_url(std::string_view url);

// "[" + the names of the "&"-separated parameters (text before the first "="), joined by "," + "]".
std::string keys_only(std::string_view query);

}  // namespace redact
}  // namespace brimlet::logging
