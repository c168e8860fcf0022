// The sign-in listener's request reader and router on arbitrary bytes fed in arbitrary pieces: every input ends
// in a status, bodies never pass the cap, and only the flow's secret opens a route.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/oauth2/listener_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace o = brimlet::auth::oauth2;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  o::RequestReader reader;
  o::ReadStatus s = o::ReadStatus::need_more;
  for (std::size_t at = 0; at < bytes.size() && s == o::ReadStatus::need_more; at += piece)
    s = reader.feed(bytes.substr(at, piece));
  if (s == o::ReadStatus::need_more) s = reader.finish();
  if (s == o::ReadStatus::need_more) std::abort();
  if (s == o::ReadStatus::complete) {
    if (reader.request().body.size() > o::kMaxBody) std::abort();
    auto route = o::route_request(reader.request(), "00112233445566778899aabbccddeeff", 40000);
    if (route.kind != o::RouteKind::not_found &&
        reader.request().target.find("/00112233445566778899aabbccddeeff/") != 0)
      std::abort();
  }
  return 0;
}
