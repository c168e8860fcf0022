// The landing page's token message reader on arbitrary bytes: it must answer a record or a reason, and never
// crash, leak or overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/oauth2_provider/token_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = brimlet::auth::oauth2_provider;
  std::string why;
  auto message = p::read_token_message(std::string_view(reinterpret_cast<const char*>(data), size), why);
  if (!message && why.empty()) std::abort();
  return 0;
}
