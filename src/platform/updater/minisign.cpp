/*
 * Decodes minisign's text files into fixed-size arrays and checks Ed25519 signatures with OpenSSL.
 * The two parsers share the line splitter and the strict base64 decoder, and refuse a wrong length
 * before copying a field. verify_file and verify_bytes differ only in how they obtain the signed
 * message, the raw bytes or their digest; both end in verify_message, which succeeds only if the
 * key ids agree and both signatures hold. The functions share no state, and failures come back as
 * texts.
 */
#include "platform/updater/minisign.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

namespace brimlet::platform::updater {
namespace {

// Gives -1 for '=' as well, so the caller has to deal with padding before it asks here.
int base64_sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The views point into `text`, which must outlive them. A final line break adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Reads exactly 64 bytes at `signature`. An OpenSSL failure counts as "does not verify", so a
// caller cannot tell it from a wrong signature.
bool ed25519_verifies(const MinisignKey& key, const unsigned char* signature, const unsigned char* message,
                      std::size_t length) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()),
               &EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL offers it only
  // through the one-shot call below, which needs the whole message in memory.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, message, length) == 1;
}

// `bytes` must hold at least N bytes, since nothing is checked here; the parsers test the decoded
// length first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<unsigned char>(bytes[i]);
}

// The file's signed message: its bytes, or their BLAKE2b-512 digest for a prehashed signature.
std::expected<std::string, std::string> signed_message_of_file(const std::filesystem::path& file, bool prehashed) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(std::string("signature: the file cannot be read"));
  // The plain form signs the file's own bytes, so the whole file is loaded. The prehashed form
  // gets by with one 64 KiB buffer, however large the file is.
  if (!prehashed) {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::string("signature: the file cannot be read"));
    return bytes;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
    return std::unexpected(std::string("signature: BLAKE2b-512 is not available"));
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount
    // decides and not the stream. A file of 70000 bytes arrives as 65536 and then 4464.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::unexpected(std::string("signature: the file cannot be read"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::expected<std::string, std::string> digest_of_bytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_blake2b512(), nullptr) != 1)
    return std::unexpected(std::string("signature: BLAKE2b-512 is not available"));
  return std::string(reinterpret_cast<char*>(digest), length);
}

// `message` is what was really signed: for a prehashed signature the caller passes the 64-byte
// digest, not the file's content.
std::expected<void, std::string> verify_message(std::string_view message, const MinisignKey& key,
                                                const MinisignSignature& signature) {
  if (signature.key_id != key.key_id)
    return std::unexpected(std::string("signature: made with another key (key ids differ)"));
  if (!ed25519_verifies(key, signature.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                        message.size()))
    return std::unexpected(std::string("signature: the file does not match its signature"));
  // The trusted comment is signed too, so that nobody can change it (or pair the signature with another).
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  // The signed text is the 64 raw signature bytes followed by the comment without its "trusted
  // comment: " label, which parse_signature has already cut off.
  global += signature.trusted_comment;
  if (!ed25519_verifies(key, signature.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                        global.size()))
    return std::unexpected(std::string("signature: the trusted comment does not match its signature"));
  return {};
}

}  // namespace

// Works in groups of four characters, each giving 24 bits and so up to three bytes. Empty text
// decodes to an empty string.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("base64: the length is not a multiple of 4"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted only in the last group, as its fourth character or as its third and
      // fourth together. Any other '=' falls through to the alphabet test and is refused.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pads;
        continue;
      }
      v[k] = pads ? -1 : base64_sextet(c);
      if (v[k] < 0) return std::unexpected(std::string("base64: a character outside the alphabet"));
    }
    // "TQ==" gives 19 and 16, so n is 0x4D0000 and the one byte is 'M'. "TR==" gives 0x4D1000,
    // whose dropped bits are not zero, and is refused; otherwise two texts would decode to the
    // same bytes.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical padding: the bits the padding drops are zero.
    if ((pads == 1 && (n & 0xff) != 0) || (pads == 2 && (n & 0xffff) != 0))
      return std::unexpected(std::string("base64: not in canonical form"));
    out += static_cast<char>((n >> 16) & 0xff);
    if (pads < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pads < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::expected<MinisignKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment: "))
    return std::unexpected(std::string("public key: not a minisign public-key file"));
  auto raw = decode_base64(lines[1]);
  // 42 bytes are the 2-byte algorithm mark, the 8-byte key id and the 32-byte key. Lines after the
  // second are ignored.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected(std::string("public key: not an Ed25519 minisign key"));
  MinisignKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") ||
      !lines[2].starts_with("trusted comment: "))
    return std::unexpected(std::string("signature: not a minisign signature file"));
  auto raw = decode_base64(lines[1]);
  // 74 bytes are the 2-byte algorithm mark, the 8-byte key id and the 64-byte signature.
  if (!raw || raw->size() != 74) return std::unexpected(std::string("signature: the signature line is malformed"));
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // The case of the second letter alone selects the digest form, so the comparison must stay
  // case-sensitive.
  if (algorithm == "ED") signature.prehashed = true;
  else if (algorithm != "Ed") return std::unexpected(std::string("signature: an unknown signature algorithm"));
  copy_into(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(signature.signature, std::string_view(*raw).substr(10, 64));
  signature.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("signature: the global signature is malformed"));
  copy_into(signature.global_signature, *global);
  return signature;
}

// The key ids are compared before the file is opened, so a signature by another key costs no
// reading. verify_message compares them again because verify_bytes reaches it without this test.
std::expected<void, std::string> verify_file(const std::filesystem::path& file, const MinisignKey& key,
                                             const MinisignSignature& signature) {
  if (signature.key_id != key.key_id)
    return std::unexpected(std::string("signature: made with another key (key ids differ)"));
  auto message = signed_message_of_file(file, signature.prehashed);
  if (!message) return std::unexpected(message.error());
  return verify_message(*message, key, signature);
}

std::expected<void, std::string> verify_bytes(std::string_view bytes, const MinisignKey& key,
                                              const MinisignSignature& signature) {
  if (!signature.prehashed) return verify_message(bytes, key, signature);
  auto digest = digest_of_bytes(bytes);
  if (!digest) return std::unexpected(digest.error());
  return verify_message(*digest, key, signature);
}

}  // namespace brimlet::platform::updater
