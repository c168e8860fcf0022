#pragma once
// One stored signature of an account, its JSON form for the windows, and the size limit of its HTML.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/ipc_error.h"

namespace brimlet::mail::signature::models {

// Where a row comes from: the organisation's configuration (read-only), the user's server list, or this device.
enum class SignatureSource { appconfig, server, local };

// "local" and "appconfig" exactly; every other text (case-sensitive) is a server row.
SignatureSource parse_source(std::string_view text);
std::string_view source_text(SignatureSource source);

struct Signature {
  std::string id;  // the row's own id, kept for life
  std::string account_id;
  std::string signature_id;  // the server's gid, "default" for the organisation's, "local-..." for this device's
  std::string title;
  std::string html_content;
  bool is_default = false;
  bool is_editable = true;
  SignatureSource source = SignatureSource::server;
  std::string updated_at;
};

// Members in the record's order, snake case, all present.
nlohmann::ordered_json to_json(const Signature& signature);

inline constexpr std::size_t kSignatureMaxBytes = 512'000;
inline constexpr std::size_t kTitleMaxScalars = 50;
inline constexpr std::string_view kAppconfigSignatureId = "default";
inline constexpr std::string_view kLocalPrefix = "local-";

struct SignatureTooLarge {
  std::uint64_t size = 0;
};
// VALIDATION "error.signature.too_large" with the size and the limit as byte texts ("500.0 KB").
error::IpcError to_ipc_error(const SignatureTooLarge& error);

// Ids that begin "local-" never reach the server.
bool is_local_id(std::string_view signature_id);

// The first 50 Unicode scalar values; a broken UTF-8 sequence counts one byte per scalar, so nothing is lost.
std::string cut_title(std::string_view title);

// The sender tokens of a signature: display name and address filled from the account (HTML-escaped, since they
// land in markup), the others emptied. Replacements run in a fixed order, each over the whole text.
std::string fill_placeholders(std::string html, const std::optional<std::string>& display_name,
                              const std::optional<std::string>& email);

}  // namespace brimlet::mail::signature::models
