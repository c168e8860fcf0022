#pragma once
// The messenger sign-in's PKCE values and requests to the suite, as plain functions over text.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::commands::auth {

// The suite's OAuth base (BRIMLET_QUORVANE_OAUTH_URL overrides it) and the client id it issued to the app.
std::string quorvane_oauth_base();
inline constexpr std::string_view kQuorvaneClientId = "6f3a9b12-4c7e-4d58-9a21-0e5b7c3d8f41";
inline constexpr std::string_view kParlevaRedirectUri = "brimlet://auth";

// A fresh UUID v4 text followed by "-Brimlet".
std::string make_code_verifier();
// base64url (no padding) of SHA-256 of the verifier.
std::string code_challenge_of(std::string_view verifier);

// The authorize URL; with a language part its query is sent form-encoded and ends with `lo`.
std::string authorize_url(std::string_view base, std::string_view client_id, std::string_view state,
                          std::string_view challenge, std::string_view language_part);

// application/x-www-form-urlencoded of one value.
std::string form_encode(std::string_view value);

// The token request's body: grant, client, code, redirect and verifier, in that order.
std::string token_request_body(std::string_view client_id, std::string_view code, std::string_view verifier);

}  // namespace brimlet::commands::auth
