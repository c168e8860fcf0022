#include "db/encryption.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "logging/log.h"
#include "platform/machine_id.h"

namespace brimlet::db::encryption {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::encryption";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

DbKey& DbKey::operator=(const DbKey& other) {
  if (this != &other) {
    wipe();
    hex_ = other.hex_;
  }
  return *this;
}

DbKey& DbKey::operator=(DbKey&& other) noexcept {
  if (this != &other) {
    wipe();
    hex_ = std::move(other.hex_);
    other.wipe();
  }
  return *this;
}

void DbKey::wipe() noexcept {
  if (!hex_.empty()) OPENSSL_cleanse(hex_.data(), hex_.size());
  hex_.clear();
}

std::string encode_base64(std::string_view bytes, bool padded) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Inline images of a draft are decoded on every autosave: whole quads before the last one take a short path; the
  // first quad holding anything but the 64 symbols falls through to the checking loop, which words the error.
  std::size_t i = 0;
  const std::size_t body = text.empty() ? 0 : text.size() - 4;
  for (; i < body; i += 4) {
    const int a = sextet(text[i]), b = sextet(text[i + 1]), c = sextet(text[i + 2]), d = sextet(text[i + 3]);
    if ((a | b | c | d) < 0) break;
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    const char bytes[3] = {static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 8) & 0xff),
                           static_cast<char>(n & 0xff)};
    out.append(bytes, 3);
  }
  for (; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pads = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        if (!last || k < 2) return std::unexpected("Invalid byte " + std::to_string(int(c)) + ", offset " + std::to_string(i + k) + ".");
        ++pads;
        v[k] = 0;
        continue;
      }
      if (pads) return std::unexpected("Invalid byte " + std::to_string(int(c)) + ", offset " + std::to_string(i + k) + ".");
      v[k] = sextet(c);
      if (v[k] < 0) return std::unexpected("Invalid byte " + std::to_string(int(static_cast<unsigned char>(c))) + ", offset " + std::to_string(i + k) + ".");
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pads < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pads < 1) out += static_cast<char>(n & 0xff);
    // Canonical padding: the bits the padding hides must be zero.
    if ((pads == 2 && (v[1] & 0x0f)) || (pads == 1 && (v[2] & 0x03)))
      return std::unexpected("Invalid last symbol " + std::to_string(int(text[i + 3 - pads])) + ", offset " + std::to_string(i + 3 - pads) + ".");
  }
  return out;
}

std::string generate_salt() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The OS random source failing is not recoverable: a weak salt would weaken every key derived from it.
    std::abort();
  }
  std::string phc = encode_base64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), false);
  OPENSSL_cleanse(raw.data(), raw.size());
  return encode_base64(phc, true);
}

std::expected<DbKey, KeyError> derive_key(std::string_view salt_text) {
  auto machine = platform::machine_id();
  if (!machine) return std::unexpected(KeyError{KeyError::Kind::MachineUid, "platform identifier unavailable"});
  auto salt = decode_base64_strict(salt_text);
  if (!salt) return std::unexpected(KeyError{KeyError::Kind::InvalidSalt, "base64 decode: " + salt.error()});
  if (salt->size() < 16) return std::unexpected(KeyError{KeyError::Kind::InvalidSalt, "salt < 16 bytes"});
  if (encode_base64(*salt, false).size() > 64) {
    return std::unexpected(KeyError{KeyError::Kind::InvalidSalt, "salt encode: salt too long"});
  }
  std::array<unsigned char, 32> out{};
  int rc = argon2_hash(2, 19456, 1, machine->data(), machine->size(), salt->data(), salt->size(), out.data(), out.size(),
                       nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  OPENSSL_cleanse(machine->data(), machine->size());
  OPENSSL_cleanse(salt->data(), salt->size());
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(KeyError{KeyError::Kind::Kdf, std::string("argon2 hash: ") + argon2_error_message(rc)});
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    hex[2 * i] = kHex[out[i] >> 4];
    hex[2 * i + 1] = kHex[out[i] & 0x0f];
  }
  OPENSSL_cleanse(out.data(), out.size());
  DbKey key(std::move(hex));
  return key;
}

std::expected<void, std::string> ensure_encryption_config(config::DbEncryptionConfig& settings, bool database_exists) {
  settings.enabled = true;
  if (settings.kdf_salt) return {};
  if (database_exists) return std::unexpected(std::string("error.database.encryption_failed: 기존 DB가 있으나 kdf_salt가 없음"));
  settings.kdf_salt = generate_salt();
  logging::info(kTarget, "DB 암호화용 salt 자동 생성");
  return {};
}

}  // namespace brimlet::db::encryption
