#pragma once
// The addresses an account may send as: the backend mailbox's aliases and group mail (local parts only; the
// window adds the domain), and Gmail's send-as identities, with the rows their caches keep.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::mail::send_as {

struct SendAsAlias {
  std::int64_t id = 0;
  std::string local_part;
  std::string name;
  bool operator==(const SendAsAlias&) const = default;
};
struct SendAsGroupMail {
  std::string local_part;
  std::string name;
  bool operator==(const SendAsGroupMail&) const = default;
};
struct SendAsListResult {
  std::vector<SendAsAlias> aliases;
  std::vector<SendAsGroupMail> group_mails;
};

// {"id", "name", "local_part"}; {"name", "local_part"}; {"aliases", "group_mails"}.
nlohmann::ordered_json to_json(const SendAsAlias& alias);
nlohmann::ordered_json to_json(const SendAsListResult& list);

struct GmailSendAs {
  std::string email;
  std::string name;
  bool is_primary = false;
  bool is_default = false;
  std::string signature;
};
struct GmailSendAsListResult {
  std::vector<GmailSendAs> entries;
};
// {"entries": [{"email", "name", "is_primary", "is_default", "signature"}]}.
nlohmann::ordered_json to_json(const GmailSendAsListResult& list);

struct CachedAliasRow {
  std::string kind;  // "alias" or "group_mail"
  std::string local_part;
  std::optional<std::int64_t> alias_id;
  std::string name;
  bool operator==(const CachedAliasRow&) const = default;
};

struct CachedSendAs {
  std::string email;
  std::string display_name;
  bool is_primary = false;
  bool is_default = false;
  std::optional<std::string> verification_status;
  std::string signature;
  bool operator==(const CachedSendAs&) const = default;
};

// What the Gmail client's send-as listing gives of each identity.
struct GmailSendAsEntry {
  std::string send_as_email;
  std::optional<std::string> display_name;
  std::optional<std::string> signature;
  bool is_primary = false;
  bool is_default = false;
  std::optional<std::string> verification_status;
};

}  // namespace brimlet::mail::send_as
