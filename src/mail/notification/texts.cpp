/*
 * Builds the wording, click target and duplicate key of new-mail notices. new_mail_request chooses
 * between a single-message form and a summary form and calls the other helpers for previews, times
 * and titles. The functions keep no state; the time text depends on the machine's local zone.
 */
#include "mail/notification/texts.h"

#include <fmt/format.h>

#include <algorithm>

#include "ascii/ascii.h"
#include "calendar/tz/zone.h"
#include "mime_parser/mail/message_date.h"

namespace brimlet::mail::notification {
namespace {

constexpr std::size_t kPreviewChars = 80;

std::string_view trim_ascii_space(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The byte length of the first `count` UTF-8 sequences, or none when the text has no more than that.
std::optional<std::size_t> utf8_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; seen < count; ++seen) {
    if (at >= text.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the sequence length: "가" starts with 0xEA, whose top four bits are 0xE,
    // so it takes 3 bytes. A stray continuation byte or invalid lead counts as one character of
    // one byte, so the loop moves on even in malformed text.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // Clamped so that a sequence cut off at the end cannot push the offset past the text.
    at = std::min(text.size(), at + len);
  }
  // A text of exactly `count` characters ends here and reports none, so it gets no ellipsis.
  if (at >= text.size()) return std::nullopt;
  return at;
}

}  // namespace

std::string dedupe_key(const std::optional<std::string>& internet_message_id, const std::string& fallback_key) {
  if (!internet_message_id) return fallback_key;
  std::string_view id = trim_ascii_space(*internet_message_id);
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  // The second trim removes space that stood inside the brackets: " < AB.1 > " becomes "ab.1".
  id = trim_ascii_space(id);
  if (id.empty()) return fallback_key;
  return ascii::lower(id);
}

std::string cut_preview(std::string_view preview) {
  auto cut = utf8_prefix_bytes(preview, kPreviewChars);
  if (!cut) return std::string(preview);
  // The mark is added after the cut, so 81 or more characters come out as 80 plus "…".
  return std::string(preview.substr(0, *cut)) + "…";
}

std::string received_time_text(const std::string& received_text) {
  auto parsed = mime_parser::mail::parse_rfc3339(received_text);
  if (!parsed) parsed = mime_parser::mail::parse_rfc2822(received_text);
  if (!parsed) return received_text;
  const calendar::tz::Instant instant{std::chrono::seconds(parsed->unix_seconds)};
  const auto wall = calendar::tz::to_wall(calendar::tz::local_zone(), instant);
  // Flooring to the day leaves a time of day from 00:00 up to 24:00, also for dates before 1970. A
  // wall time of 90,000 seconds is day 1 plus 3,600 seconds, shown as "01:00".
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::hh_mm_ss clock{wall - day};
  return fmt::format("{:02}:{:02}", clock.hours().count(), clock.minutes().count());
}

std::string summary_title(std::size_t count, const NewMailInfo& first) {
  if (first.account_label.empty()) return fmt::format("새 메일 {}건", count);
  return fmt::format("새 메일 {}건 · {}", count, first.account_label);
}

notifications::NotificationTarget summary_target(const NewMailInfo& first) {
  return notifications::MailSummaryTarget{first.account_id, first.mailbox_id};
}

notifications::NotificationRequest new_mail_request(const std::vector<NewMailInfo>& infos) {
  notifications::NotificationRequest request;
  const std::size_t n = infos.size();
  if (n == 1) {
    const auto& info = infos.front();
    request.title = fmt::format("{} — {}", info.sender, info.subject);
    const std::string label_part = info.account_label.empty() ? "" : fmt::format("{} | ", info.account_label);
    // The line break belongs to the preview part, so an empty preview leaves no blank second line.
    const std::string preview_part = info.preview.empty() ? "" : "\n" + cut_preview(info.preview);
    request.body = fmt::format("{}{} | {}{}", label_part, info.mailbox_name, received_time_text(info.received_text),
                               preview_part);
    request.category = notifications::NotificationCategory::Mail;
    return notifications::with_target(
        std::move(request), notifications::MailTarget{info.account_id, info.message_id, info.thread_id, info.mailbox_id});
  }
  request.title = summary_title(n, infos.front());
  if (n <= 5) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) request.body += "\n";
      request.body += fmt::format("• {}: {}", infos[i].sender, infos[i].subject);
    }
  } else {
    request.body = fmt::format("{}건의 새 메일이 도착했습니다", n);
  }
  // A summary leads to the account and mailbox of the first entry, since no single message stands
  // for the whole list.
  return notifications::with_target(std::move(request), summary_target(infos.front()));
}

}  // namespace brimlet::mail::notification
