#pragma once
// The choices made among DNS answers: which SRV record names the server, and which mail domain an MX record
// points to. Plain functions over records already received.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::account::autodiscover {

struct SrvRecord {
  std::string target;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
};

struct MxRecord {
  std::string exchange;
  std::uint16_t preference = 0;
};

// Text without its trailing "." characters.
std::string_view without_trailing_dots(std::string_view name);

// Lowest priority, then highest weight, then the earlier record; targets that are empty or "." (service not
// offered) never count. Answers the target without trailing dots, and the port.
std::optional<std::pair<std::string, std::uint16_t>> choose_srv(const std::vector<SrvRecord>& records);

// The exchange of the lowest preference (the earlier on a tie); none when there is no record.
std::optional<MxRecord> choose_mx(const std::vector<MxRecord>& records);

// The last two labels of the exchange, lowercased (the whole name when it has one or two); none for a null MX.
std::optional<std::string> mail_domain_of_exchange(std::string_view exchange);

// The context path a DAV service's TXT record names (RFC 6764): the value of its first "path=" string (the key in
// any case) when that value is an absolute path; none otherwise.
std::optional<std::string> context_path_of(const std::vector<std::string>& txt_strings);

}  // namespace brimlet::account::autodiscover
