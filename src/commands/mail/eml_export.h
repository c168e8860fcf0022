#pragma once
// A stored message leaving the program as an .eml file: the server's exact bytes, less the program's own draft
// push-token header, written to a path the user chose in a save panel or to the message's "original.eml".
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "commands/mail/attachment_cache.h"
#include "error/ipc_error.h"

namespace brimlet::commands::mail {

inline constexpr std::string_view kDraftPushHeader = "X-Brimlet-Draft-Push";

// Drops every push-token header line of the header block with its continuation lines; everything else, line
// endings included, is kept byte for byte. The input comes back untouched (moved) when it holds no such header.
std::string strip_draft_push_header(std::string raw);

struct RawForEml {
  std::string raw;
  std::optional<std::string> subject;
};
asio::awaitable<std::expected<RawForEml, error::IpcError>> fetch_message_raw_for_eml(CacheServices services,
                                                                                     std::string message_id);

// The export descriptor's `name`: the subject made a safe file name ("message" when nothing is left) + ".eml".
std::string eml_display_name(const std::optional<std::string>& subject);

// The path must have been chosen by the user (granted) before anything is fetched or written.
asio::awaitable<std::expected<void, error::IpcError>> save_message_eml(CacheServices services, std::string message_id,
                                                                       std::string file_path);

struct EmlExport {
  std::string path, name;
};
asio::awaitable<std::expected<EmlExport, error::IpcError>> export_message_eml(CacheServices services,
                                                                              std::string message_id);

}  // namespace brimlet::commands::mail
