#pragma once
// A .vcf file the user chose, read and decoded to text (byte-order marks, UTF-8, or the file's own CHARSET=
// label), and its preview: every card read into a contact detail, nothing stored.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error/ipc_error.h"

namespace brimlet::commands::contacts {

inline constexpr std::uint64_t kMaxVcfBytes = 52'428'800;

// Only a regular file an open panel granted; the size is read before anything else.
asio::awaitable<std::expected<std::string, error::IpcError>> read_vcf_file(std::string path);

// The decoding rule on the file's bytes.
std::expected<std::string, error::IpcError> decode_vcf_bytes(std::string_view bytes);

// {"contacts": [...], "failed": n}
nlohmann::ordered_json preview_vcf_text(std::string_view text);

}  // namespace brimlet::commands::contacts
