#pragma once
// Reading a `mailto:` link into the fields a new compose window is prefilled with.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::startup_input {

struct MailtoFields {
  std::string to;  // entries joined with ", "; empty when there is none
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  std::optional<std::string> subject;
  std::optional<std::string> body;

  friend bool operator==(const MailtoFields&, const MailtoFields&) = default;
};

// None when the text does not begin with "mailto:" (any case) after trimming.
std::optional<MailtoFields> parse_mailto(std::string_view text);

}  // namespace brimlet::startup_input
