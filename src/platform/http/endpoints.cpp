/*
 * Resolves the backend's base addresses from the environment and serves them for the rest of the
 * process. The first use of backend_endpoints() builds the whole set, and the single-address
 * accessors return references into it, so they all share one reading. The logo key is kept apart
 * and read at its own first use.
 */
#include "platform/http/endpoints.h"

#include "platform/environment.h"

namespace brimlet::platform::http {

BackendEndpoints endpoints_from_environment() {
  const auto base = [](const char* name, std::string_view fallback) {
    return env_value(name).value_or(std::string(fallback));
  };
  // The initialisers are positional and every member is a string, so this order must match the
  // struct's; a swapped pair would still compile.
  return BackendEndpoints{base("BRIMLET_ZEPH_API_URL", kDefaultApiBase),
                          base("BRIMLET_ZEPH_MAILBOX_URL", kDefaultMailboxBase),
                          base("BRIMLET_ZEPH_SCHEDULE_SEND_URL", kDefaultScheduleSendBase),
                          base("BRIMLET_ZEPH_SECURE_MAIL_URL", kDefaultSecureMailBase),
                          base("BRIMLET_ZEPH_SHARED_CONTACTS_URL", kDefaultSharedContactsBase),
                          base("BRIMLET_ZEPH_LOGO_URL", kDefaultLogoBase),
                          base("BRIMLET_QUORVANE_API_URL", kDefaultQuorvaneApiBase),
                          base("BRIMLET_ZEPH_READ_RECEIPT_URL", kDefaultReadReceiptBase),
                          base("BRIMLET_ZEPH_STORAGE_URL", kDefaultStorageBase)};
}

const BackendEndpoints& backend_endpoints() {
  // A local static is initialised once, even with concurrent first callers, so later changes to
  // the environment are not seen.
  static const BackendEndpoints endpoints = endpoints_from_environment();
  return endpoints;
}

const std::string& schedule_send_base() { return backend_endpoints().schedule_send_base; }
const std::string& secure_mail_base() { return backend_endpoints().secure_mail_base; }
const std::string& read_receipt_base() { return backend_endpoints().read_receipt_base; }
const std::string& storage_base() { return backend_endpoints().storage_base; }

const std::string& logo_access_key() {
  static const std::string key = env_value("BRIMLET_ZEPH_LOGO_KEY").value_or(BRIMLET_ZEPH_LOGO_KEY);
  return key;
}

// "host/v1/v1" loses its last three characters twice and gives "host/graphql".
std::string graphql_url(std::string_view api_base) {
  while (api_base.ends_with("/v1")) api_base.remove_suffix(3);
  return std::string(api_base) + "/graphql";
}

}  // namespace brimlet::platform::http
