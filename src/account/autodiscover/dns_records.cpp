/*
 * Picks one record out of a DNS answer and cleans up the name or path it carries. The functions
 * keep no state and return copies, so results do not depend on the lifetime of the records passed
 * in.
 */
#include "account/autodiscover/dns_records.h"
#include "ascii/ascii.h"

namespace brimlet::account::autodiscover {

std::string_view without_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::optional<std::pair<std::string, std::uint16_t>> choose_srv(const std::vector<SrvRecord>& records) {
  const SrvRecord* best = nullptr;
  for (const auto& record : records) {
    // Skipped before comparing, so a "." target cannot win through a low priority.
    if (without_trailing_dots(record.target).empty()) continue;
    // Of (priority 10, weight 5), (10, 20) and (20, 100) the second wins. The choice is fixed, not
    // the weighted random pick of RFC 2782, so the same answer in the same order gives the same
    // server.
    if (best == nullptr || record.priority < best->priority ||
        (record.priority == best->priority && record.weight > best->weight))
      best = &record;
  }
  if (best == nullptr) return std::nullopt;
  return std::pair{std::string(without_trailing_dots(best->target)), best->port};
}

std::optional<MxRecord> choose_mx(const std::vector<MxRecord>& records) {
  const MxRecord* best = nullptr;
  for (const auto& record : records) {
    if (best == nullptr || record.preference < best->preference) best = &record;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<std::string> mail_domain_of_exchange(std::string_view exchange) {
  auto name = without_trailing_dots(exchange);
  if (name.empty()) return std::nullopt;
  std::vector<std::string> labels;
  std::string label;
  for (char c : name) {
    if (c == '.') {
      if (!label.empty()) labels.push_back(std::move(label));
      // Needed after the move, which leaves the string in an unspecified state.
      label.clear();
    } else {
      label += ascii::to_lower(c);
    }
  }
  if (!label.empty()) labels.push_back(std::move(label));
  if (labels.empty()) return std::nullopt;
  if (labels.size() <= 2) {
    return ascii::lower(name);
  }
  // "mx1.mail.Example.net." becomes "example.net".
  return labels[labels.size() - 2] + "." + labels.back();
}

std::optional<std::string> context_path_of(const std::vector<std::string>& txt_strings) {
  // The first "path=" string decides: if its value is refused, later strings are not tried.
  for (const auto& text : txt_strings) {
    const auto equals = text.find('=');
    // Covers a missing "=" too, since npos is not 4. "path=/dav" has it at 4 and gives "/dav".
    if (equals != 4) continue;
    if (!ascii::ieq(std::string_view(text).substr(0, equals), "path")) continue;
    const std::string value = text.substr(equals + 1);
    // Only a path on the host the SRV record named: no scheme, authority or query of the record's choosing.
    if (value.empty() || value[0] != '/' || value.starts_with("//") ||
        value.find_first_of("?#\\") != std::string::npos)
      return std::nullopt;
    // Refuses spaces, control characters and non-ASCII bytes, so no line break can reach a URL
    // built from the path.
    for (unsigned char c : value)
      if (c < 0x21 || c > 0x7e) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace brimlet::account::autodiscover
