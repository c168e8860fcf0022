#include "platform/http/endpoints.h"

#include <cstdlib>

namespace brimlet::platform::http {
namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return std::string(value);
}

}  // namespace

BackendEndpoints endpoints_from_environment() {
  return BackendEndpoints{env_or("BRIMLET_ZEPH_API_URL", kDefaultApiBase),
                          env_or("BRIMLET_ZEPH_MAILBOX_URL", kDefaultMailboxBase)};
}

const BackendEndpoints& backend_endpoints() {
  static const BackendEndpoints endpoints = endpoints_from_environment();
  return endpoints;
}

std::string graphql_url(std::string_view api_base) {
  while (api_base.ends_with("/v1")) api_base.remove_suffix(3);
  return std::string(api_base) + "/graphql";
}

}  // namespace brimlet::platform::http
