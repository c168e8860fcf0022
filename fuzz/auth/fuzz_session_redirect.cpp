// The web-authentication session's final address on arbitrary bytes: a token message that is JSON, or a fault.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/oauth2_provider/redirect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = brimlet::auth::oauth2_provider;
  auto out = p::redirect_to_token_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (out.fault == p::RedirectFault::none) {
    auto doc = nlohmann::json::parse(out.json, nullptr, false);
    if (doc.is_discarded() || !doc["params"].contains("accessToken")) std::abort();
    if (doc["params"].contains("refreshToken")) std::abort();
  }
  return 0;
}
