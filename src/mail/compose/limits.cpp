/*
 * Drops repeated inline images from a compose request, adds up what a message would carry, and
 * turns a failed size check into an IpcError. The size check counts each inline image it is given,
 * repeats included, so the request has to be deduplicated first if dropped images are not to
 * count. Nothing is decoded: sizes come from the FileSource and from the length of the base64
 * text, whose surrounding whitespace matters neither in comparing nor in counting.
 */
#include "mail/compose/limits.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "logging/log.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::compose {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::compose";

std::string_view trimmed(std::string_view text) { return mime_parser::mail::trim_unicode_ws(text); }

// Compares with the maximum minus b because a + b itself would already have wrapped. A capped sum
// stays above the limit, so huge sizes cannot come round to a small total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool has_repeated_id(const std::vector<InlineImageEntry>& images) {
  for (std::size_t i = 0; i < images.size(); ++i)
    for (std::size_t j = i + 1; j < images.size(); ++j)
      if (images[i].content_id == images[j].content_id) return true;
  return false;
}

}  // namespace

// The result refers to one of the two arguments, so both have to outlive its use.
const ComposeRequest& with_deduped_inline_images(const ComposeRequest& request, ComposeRequest& out) {
  if (!request.inline_images || !has_repeated_id(*request.inline_images)) return request;
  const auto& images = *request.inline_images;
  std::vector<InlineImageEntry> kept;
  // Views into the request's own images, which do not change during the loop. An id enters at its
  // first conflicting copy, so it is warned about once however many follow.
  std::vector<std::string_view> warned;
  for (const auto& image : images) {
    auto same_id = std::find_if(kept.begin(), kept.end(),
                                [&](const InlineImageEntry& k) { return k.content_id == image.content_id; });
    if (same_id == kept.end()) {
      kept.push_back(image);
      continue;
    }
    // Measured against the kept image: an identical repeat is dropped without a warning, one with
    // another type or other data is reported.
    const bool same = same_id->mime_type == image.mime_type && trimmed(same_id->base64) == trimmed(image.base64);
    if (same || std::find(warned.begin(), warned.end(), image.content_id) != warned.end()) continue;
    warned.push_back(image.content_id);
    logging::warn(kTarget, "[compose] 같은 content_id 에 다른 인라인 이미지 — 첫 건만 사용 cid={} kept_b64_len={} dropped_b64_len={}",
                  image.content_id, trimmed(same_id->base64).size(), trimmed(image.base64).size());
  }
  logging::info(kTarget, "[compose] 인라인 이미지 content_id 중복 정리 {} → {}", images.size(), kept.size());
  out = request;
  out.inline_images = std::move(kept);
  return out;
}

ComposeRequest with_deduped_inline_images(ComposeRequest request) {
  ComposeRequest copy;
  const ComposeRequest& result = with_deduped_inline_images(request, copy);
  // The address tells which object holds the result. Returning `copy` regardless would give an
  // empty request whenever nothing was dropped.
  return &result == &request ? std::move(request) : std::move(copy);
}

std::expected<std::uint64_t, AttachmentSizeError> ensure_attachment_total_within_limit(
    const std::vector<AttachmentEntry>& attachments, const std::vector<InlineImageEntry>& inline_images,
    const FileSource& files) {
  std::uint64_t total = 0;
  for (const auto& attachment : attachments) {
    auto size = files.size(attachment.path);
    if (!size)
      return std::unexpected(AttachmentSizeError{AttachmentSizeError::Unreadable{attachment.filename, size.error()}});
    total = saturating_add(total, *size);
  }
  // Four base64 characters carry three bytes. Dividing first leaves out an incomplete group, so 10
  // characters count as 6 bytes; padding counts in full, so "QQ==" counts as 3.
  for (const auto& image : inline_images) total = saturating_add(total, trimmed(image.base64).size() / 4 * 3);
  // A total exactly at the limit passes.
  if (total > kAttachmentTotalLimit)
    return std::unexpected(AttachmentSizeError{AttachmentSizeError::TotalExceeded{total, kAttachmentTotalLimit}});
  return total;
}

error::IpcError to_ipc_error(const AttachmentSizeError& error) {
  if (const auto* exceeded = std::get_if<AttachmentSizeError::TotalExceeded>(&error.value)) {
    auto e = error::IpcError::validation("error.mail.attachment_total_exceeded");
    e.params = error::IpcError::Params{{"total", format_bytes(exceeded->total)},
                                       {"limit", format_bytes(exceeded->limit)}};
    return e;
  }
  // The one alternative left; if the variant gained a third without a branch here, std::get would
  // throw.
  const auto& unreadable = std::get<AttachmentSizeError::Unreadable>(error.value);
  auto e = error::IpcError::validation_with_detail("error.mail.attachment_unreadable", unreadable.source);
  e.params = error::IpcError::Params{{"filename", unreadable.filename}};
  return e;
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits{"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // 26214400 bytes start as 25600.0 KB and end as 25.0 MB. The bound on `unit` keeps anything from
  // 1024 TB up in TB instead of indexing past the table.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace brimlet::mail::compose
