#pragma once
// What every path from a compose request to outgoing mail relies on: one related part per Content-ID, and the
// size cap of one message's attachments and inline images.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "error/ipc_error.h"
#include "mail/compose/files.h"
#include "mail/compose/request.h"

namespace brimlet::mail::compose {

inline constexpr std::uint64_t kAttachmentTotalLimit = 26'214'400;

// The request whose inline images keep only the first image of each content_id (exact bytes). `out` is filled
// only when something was dropped; the result points at `out` then, else at `request` itself (nothing copied).
const ComposeRequest& with_deduped_inline_images(const ComposeRequest& request, ComposeRequest& out);
ComposeRequest with_deduped_inline_images(ComposeRequest request);

struct AttachmentSizeError {
  struct TotalExceeded {
    std::uint64_t total = 0;
    std::uint64_t limit = kAttachmentTotalLimit;
  };
  struct Unreadable {
    std::string filename;
    std::string source;  // the system's reason
  };
  std::variant<TotalExceeded, Unreadable> value;
};

// Attachment file sizes plus, per inline image, (trimmed base64 length / 4) * 3; saturating. Files are measured,
// never opened.
std::expected<std::uint64_t, AttachmentSizeError> ensure_attachment_total_within_limit(
    const std::vector<AttachmentEntry>& attachments, const std::vector<InlineImageEntry>& inline_images,
    const FileSource& files = disk_files());

error::IpcError to_ipc_error(const AttachmentSizeError& error);

// "512 B", "1.5 KB", "25.0 MB", ... up to TB.
std::string format_bytes(std::uint64_t bytes);

}  // namespace brimlet::mail::compose
