#pragma once
// The sign-in's look at what Google granted (it only explains later failures in the log) and the comparison of
// Google's e-mail with the one the user asked for.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::gmail::scope {

inline constexpr std::string_view kFullMailScope = "https://mail.google.com/";

// The recommended scopes the granted text lacks, in the recommended order; also writes the review's log lines.
std::vector<std::string> validate_gmail_scope(const std::optional<std::string>& granted);

}  // namespace brimlet::gmail::scope

namespace brimlet::gmail::userinfo {

// Trimmed of Unicode white space; equal byte for byte with ASCII letters compared without case.
bool email_matches(std::string_view a, std::string_view b);

}  // namespace brimlet::gmail::userinfo
