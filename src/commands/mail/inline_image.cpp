/*
 * Turns a base64 data: URL into checked image bytes, names the files that hold them and places the
 * copy used for opening. Decoding comes first: its result carries the bytes and the extension both
 * naming functions append. The name for opening comes from the content hash, the one for saving
 * from the caller's hint. Placing a copy relies on the hash name, since an existing file is reused
 * without comparing its bytes.
 */
#include "commands/mail/inline_image.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "ascii/ascii.h"
#include "commands/mail/attachment_files.h"
#include "db/encryption.h"
#include "logging/log.h"
#include "mail/inline/file_names.h"
#include "user_files/user_file.h"

namespace brimlet::commands::mail {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";

// Any kind not listed becomes bmp, so a kind added to the sniffer needs its own line here.
std::string_view extension_of(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  return "bmp";
}

}  // namespace

std::optional<DecodedInlineImage> decode_inline_image_url(std::string_view url) {
  if (!ascii::istarts_with(url, "data:")) return std::nullopt;
  const std::string_view rest = url.substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // Lower-cases only the part before the comma: "IMAGE/PNG;BASE64" passes, while the payload,
  // where letter case carries data, stays untouched.
  const std::string meta = ascii::lower(rest.substr(0, comma));
  if (meta.size() <= 5 || !meta.starts_with("image/") || meta.find(";base64") == std::string::npos) {
    return std::nullopt;
  }
  const std::string_view payload = rest.substr(comma + 1);
  if (payload.size() > kInlineUrlPayloadLimit) {
    logging::warn(kTarget, "[InlineOpen] data URL exceeds the size limit, payload length={}", payload.size());
    return std::nullopt;
  }
  auto bytes = db::encryption::decode_base64_strict(payload);
  if (!bytes || bytes->empty() || bytes->size() > kInlineImageByteLimit) return std::nullopt;
  // The declared type only passed the gate above; a GIF declared as image/png leaves here with the
  // gif kind and extension.
  const auto mime = brimlet::mail::inline_images::sniff_image_mime(*bytes);
  if (!mime) return std::nullopt;
  return DecodedInlineImage{std::move(*bytes), std::string(*mime), std::string(extension_of(*mime))};
}

std::uint64_t inline_image_content_hash(std::string_view bytes) {
  std::array<unsigned char, 16> key{};
  std::array<unsigned char, 8> length{};
  std::uint64_t n = bytes.size();
  // Fixes the byte order on every machine: 300 bytes (0x12c) become 2c 01 and six zero bytes.
  for (auto& b : length) {
    b = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  // The parameter array holds pointers to these three locals, so they must outlive EVP_MAC_init.
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  std::size_t out_size = 8;
  const std::array<OSSL_PARAM, 4> params{
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
      OSSL_PARAM_construct_end(),
  };
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  // Stops at the first failing call, a null ctx included; the frees below run either way and
  // accept null.
  const bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params.data()) == 1 &&
                  EVP_MAC_update(ctx, length.data(), length.size()) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &written, out.size()) == 1 && written == out.size();
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // The provider is part of every OpenSSL 3 build; without it no name could be made safely.
  if (!ok) std::abort();
  std::uint64_t value = 0;
  // Reads the tag from out[7] down to out[0], little-endian: 01 followed by seven zero bytes gives
  // 1.
  for (std::size_t i = out.size(); i-- > 0;) value = (value << 8) | out[i];
  return value;
}

std::string inline_open_file_name(const DecodedInlineImage& image) {
  return fmt::format("inline_image_image_{:016x}.{}", inline_image_content_hash(image.bytes), image.extension);
}

std::string inline_save_file_name(const std::optional<std::string>& hint, std::string_view extension) {
  const bool absent = !hint || *hint == "Unknown";
  std::string name = brimlet::mail::inline_images::sanitize_attachment_filename(absent ? "" : *hint, "image");
  // With extension png, "cat.JPG" becomes "cat.png" and "report.v2" becomes "report.v2.png". A dot
  // in first place is left alone, since cutting there would empty the name.
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    const std::string ext = ascii::lower(std::string_view(name).substr(dot + 1));
    if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "bmp") {
      name.resize(dot);
    }
  }
  return name + "." + std::string(extension);
}

std::expected<bool, std::string> place_inline_open_copy(const fs::path& folder, const std::string& name,
                                                        std::string_view bytes) {
  const fs::path target = folder / name;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is not reused; like an empty file, it goes
  // on to the write.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
  if (auto written = user_files::write_user_file(target, bytes, 0600, user_files::AtLink::replace); !written) {
    return std::unexpected(written.error().text);
  }
  return false;
}

}  // namespace brimlet::commands::mail
