#pragma once
// The anti-spam service's counts for the main account's address, which the web UI hands over already enciphered
// (upper-case hexadecimal). Its own plain requests: no backend client, no credentials, no redirects followed.
// Failures are plain texts, not error objects.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brimlet::commands::dustveil {

inline constexpr std::string_view kDefaultCountEndpoint = "https://dustveil.com/mail/set_opt.php";
// The count endpoint: kDefaultCountEndpoint, or BRIMLET_DUSTVEIL_URL when it is an https address.
std::string count_endpoint();

bool valid_encrypted_email(std::string_view text);
// The count of one answer body, or the failure's text.
std::expected<std::uint64_t, std::string> read_count_response(std::string_view body);

}  // namespace brimlet::commands::dustveil
