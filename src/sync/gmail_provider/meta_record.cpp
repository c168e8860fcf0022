/*
 * Turns the metadata Gmail returns for one message into the row the store saves. message_input
 * does the main work: it writes the header list back into raw header text with header_block, lets
 * the MIME parser read that text, then adds dates, labels, preview and size. kept_locally answers
 * a separate question, which the savers ask before they build a row. Nothing here touches the
 * database or keeps state between calls.
 */
#include "sync/gmail_provider/meta_record.h"

#include <chrono>
#include <limits>

#include "config/rfc3339.h"
#include "gmail/parse.h"
#include "mime_parser/mail/message_date.h"
#include "mime_parser/mail/parser.h"

namespace brimlet::sync::gmail_provider {
namespace {

// A line break left inside a value would start a new header line in the rebuilt block, so
// "a\r\nCc: b" has to become "aCc: b".
void append_without_line_breaks(std::string& out, std::string_view text) {
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
}

std::optional<std::int64_t> signed_millis(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds the most negative value too.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Refuses a digit before it can overflow. With -922337203685477580 so far, a digit 8 gives the
    // bound -922337203685477580 and still fits, while a 9 gives -922337203685477579 and is
    // refused.
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The lowest value has no positive counterpart in 64 bits, so negating it would overflow.
    if (value == lowest) return std::nullopt;
    return -value;
  }
  return value;
}

}  // namespace

bool kept_locally(const std::vector<std::string>& label_ids, const LabelMap& labels) {
  // Without this the savers would take their delete branch for every message while no folder is
  // mapped yet.
  if (labels.empty()) return true;
  for (const auto& label : mail::storage::gmail::effective_folder_labels(label_ids))
    if (labels.contains(label)) return true;
  return false;
}

std::string header_block(const std::vector<gmail::GmailHeader>& headers) {
  std::string block;
  for (const auto& h : headers) {
    append_without_line_breaks(block, h.name);
    block += ": ";
    append_without_line_breaks(block, h.value);
    block += "\r\n";
  }
  block += "\r\n";
  return block;
}

std::optional<std::string> internal_date_to_rfc3339(std::string_view text) {
  const auto ms = signed_millis(text);
  if (!ms) return std::nullopt;
  // Beyond what a nanosecond instant holds (about 292 years from the epoch) no real message lies.
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (*ms > most || *ms < -most) return std::nullopt;
  const config::rfc3339::Instant instant{std::chrono::milliseconds(*ms)};
  // 1700000000123 leaves a remainder of 123 and gets three decimals, 1700000000000 gets none. A
  // negative remainder, as from -1500, counts as a fraction too.
  return config::rfc3339::format_utc(instant, false, *ms % 1000 == 0 ? 0 : 3);
}

mail::storage::gmail::GmailMessageInput message_input(const std::string& account_id, const std::string& remote_id,
                                                      const gmail::GmailMessageMeta& meta) {
  mail::storage::gmail::GmailMessageInput in;
  in.account_id = account_id;
  in.remote_id = remote_id;
  in.thread_id = meta.thread_id;
  in.label_ids = meta.label_ids;
  if (meta.payload) {
    const auto h = mime_parser::mail::parse_header(header_block(meta.payload->headers));
    in.message_id = h.message_id;
    in.in_reply_to = h.in_reply_to;
    in.references_ = h.references;
    in.subject = h.subject;
    in.from_addr = h.from_addr;
    in.from_name = h.from_name;
    in.to_addr = h.to_addr;
    in.cc_addr = h.cc_addr;
    in.bcc_addr = h.bcc_addr;
    in.reply_to = h.reply_to;
    in.sender_date = h.date;
    in.invite_type = h.invite_type;
    in.priority = h.priority;
    in.has_attachments = gmail::parse::payload_has_attachments(*meta.payload);
  }
  in.internal_date = meta.internal_date ? internal_date_to_rfc3339(*meta.internal_date) : std::nullopt;
  // Both views point into strings held by the row, so neither date field may change before
  // resolve_display_date returns.
  const std::optional<std::string_view> first =
      in.internal_date ? std::optional<std::string_view>(*in.internal_date) : std::nullopt;
  const std::optional<std::string_view> second =
      in.sender_date ? std::optional<std::string_view>(*in.sender_date) : std::nullopt;
  in.date = mime_parser::mail::resolve_display_date(first, second);
  in.preview = meta.snippet;
  // The unsigned estimate is capped at the signed maximum, since a larger one would not fit the
  // column's signed type.
  in.size = meta.size_estimate ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                     *meta.size_estimate, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                               : 0;
  return in;
}

}  // namespace brimlet::sync::gmail_provider
