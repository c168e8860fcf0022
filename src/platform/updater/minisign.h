#pragma once
// Verification of files signed with minisign: the public-key file and the signature file in their text forms, the
// Ed25519 signature over the file ("Ed") or over its BLAKE2b-512 digest ("ED"), the key identifiers compared, and
// the global signature over the signature and its trusted comment.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimlet::platform::updater {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 digest
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// Strict standard base64 (canonical padding, no line breaks).
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The public-key file's text (two lines: the untrusted comment, the key).
std::expected<MinisignKey, std::string> parse_public_key(std::string_view file_text);
// The signature file's text (four lines: untrusted comment, signature, trusted comment, global signature).
std::expected<MinisignSignature, std::string> parse_signature(std::string_view file_text);

// Whether the file's bytes carry the signature of the key. Errors are texts "signature: <why>".
std::expected<void, std::string> verify_file(const std::filesystem::path& file, const MinisignKey& key,
                                             const MinisignSignature& signature);
std::expected<void, std::string> verify_bytes(std::string_view bytes, const MinisignKey& key,
                                              const MinisignSignature& signature);

}  // namespace brimlet::platform::updater
