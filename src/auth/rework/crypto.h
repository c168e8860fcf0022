#pragma once
// The registration envelope: the payload encrypted under a fresh AES-256-GCM key and nonce (the tag is not sent),
// the key wrapped with RSA-OAEP (SHA-256, MGF1-SHA-256) under the backend's public key, and the payload's SHA-256.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "error/ipc_error.h"

namespace brimlet::auth::rework::crypto {

struct Envelope {
  std::string d;  // base64 of the tagless ciphertext
  std::string k;  // base64 of the wrapped key
  std::string i;  // base64 of the nonce
  std::string s;  // lowercase hex SHA-256 of the payload
};
nlohmann::ordered_json to_json(const Envelope& envelope);

// The DER SubjectPublicKeyInfo of a strict "PUBLIC KEY" PEM block (RFC 7468): 64-character body lines except the
// last, LF, CR LF or CR line ends, text before the BEGIN line skipped. The reason on failure.
std::expected<std::string, std::string> unarmour_public_key(std::string_view pem);

// INTERNAL "error.rework.rsa_key_parse" for a key that is not a usable RSA public key (odd modulus of at most 4096
// bits, odd exponent between 2 and 2^33 - 1 and below the modulus), "error.rework.rsa_encrypt" when OAEP fails.
std::expected<Envelope, error::IpcError> encrypt_envelope(std::string_view payload, std::string_view public_key_pem);

}  // namespace brimlet::auth::rework::crypto
