#pragma once
// The backend's base addresses. Built-in constants, each overridden at start by an environment variable
// (BRIMLET_ZEPH_API_URL, BRIMLET_ZEPH_MAILBOX_URL, BRIMLET_ZEPH_SCHEDULE_SEND_URL, BRIMLET_ZEPH_SECURE_MAIL_URL,
// BRIMLET_ZEPH_SHARED_CONTACTS_URL, BRIMLET_ZEPH_LOGO_URL, BRIMLET_QUORVANE_API_URL, BRIMLET_ZEPH_READ_RECEIPT_URL,
// BRIMLET_ZEPH_STORAGE_URL) so that tests reach the fakes.
#include <string>
#include <string_view>

namespace brimlet::platform::http {

struct BackendEndpoints {
  std::string api_base;      // the main REST base; its path ends in "/v1"
  std::string mailbox_base;  // the mailbox service
  std::string schedule_send_base;
  std::string secure_mail_base;
  std::string shared_contacts_base;
  std::string logo_base;          // the logo-image service (its access value is a setting of its own)
  std::string quorvane_api_base;  // the groupware suite's API
  std::string read_receipt_base;  // tracked sending and read reports
  std::string storage_base;       // large attachments
};

inline constexpr std::string_view kDefaultApiBase = "https://api.zeph.works/v1";
inline constexpr std::string_view kDefaultMailboxBase = "https://mailbox.zeph.works";
inline constexpr std::string_view kDefaultScheduleSendBase = "https://schedule.zeph.works";
inline constexpr std::string_view kDefaultSecureMailBase = "https://securemail.zeph.works";
inline constexpr std::string_view kDefaultSharedContactsBase = "https://contacts.zeph.works";
inline constexpr std::string_view kDefaultLogoBase = "https://logo.zeph.works";
inline constexpr std::string_view kDefaultQuorvaneApiBase = "https://api.quorvane.com";
inline constexpr std::string_view kDefaultReadReceiptBase = "https://receipt.zeph.works";
inline constexpr std::string_view kDefaultStorageBase = "https://storage.zeph.works";

BackendEndpoints endpoints_from_environment();

// The logo-image service's access value (64 hex digits), sent in its "crauth" header: the environment's
// BRIMLET_ZEPH_LOGO_KEY, else the build setting of that name. Never logged.
const std::string& logo_access_key();
// Read once, at the first call (the program calls it at start).
const BackendEndpoints& backend_endpoints();

// The schedule-send service's origin (no trailing slash), as backend_endpoints() holds it.
const std::string& schedule_send_base();
const std::string& secure_mail_base();
const std::string& read_receipt_base();
const std::string& storage_base();

// The GraphQL address: the API base without its trailing "/v1" (every one), then "/graphql".
std::string graphql_url(std::string_view api_base);

}  // namespace brimlet::platform::http
