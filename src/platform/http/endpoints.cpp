#include "platform/http/endpoints.h"

#include "platform/environment.h"

namespace brimlet::platform::http {

BackendEndpoints endpoints_from_environment() {
  return BackendEndpoints{env_value("BRIMLET_ZEPH_API_URL").value_or(std::string(kDefaultApiBase)),
                          env_value("BRIMLET_ZEPH_MAILBOX_URL").value_or(std::string(kDefaultMailboxBase))};
}

const BackendEndpoints& backend_endpoints() {
  static const BackendEndpoints endpoints = endpoints_from_environment();
  return endpoints;
}

const std::string& schedule_send_base() {
  static const std::string base =
      env_value("BRIMLET_ZEPH_SCHEDULE_SEND_URL").value_or(std::string(kDefaultScheduleSendBase));
  return base;
}

std::string graphql_url(std::string_view api_base) {
  while (api_base.ends_with("/v1")) api_base.remove_suffix(3);
  return std::string(api_base) + "/graphql";
}

}  // namespace brimlet::platform::http
