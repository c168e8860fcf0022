#pragma once
// The time claims of a JWT, read without checking its signature: they only schedule renewal, they never decide
// whether a token is trusted.
#include <cstdint>
#include <optional>
#include <string_view>

namespace brimlet::auth::oauth2 {

struct JwtTimeClaims {
  std::int64_t exp = 0;
  std::optional<std::int64_t> iat;
  bool operator==(const JwtTimeClaims&) const = default;
};

// `exp` (required) and `iat` (optional) of the payload segment, which must be unpadded base64url JSON. A payload
// that cannot be read, or an `exp` that is not an integer within the signed 64-bit range, gives none; an unusable
// `iat` is left out.
std::optional<JwtTimeClaims> jwt_time_claims(std::string_view token);

}  // namespace brimlet::auth::oauth2
