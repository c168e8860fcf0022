#pragma once
// New-mail notices: what a synchronisation path offers for a message it has just saved, and what is selected
// from it for a notice. The texts of these notices are Korean and fixed; they do not follow the UI language.
#include <chrono>
#include <optional>
#include <string>

namespace brimlet::mail::notification {

struct ArrivalCandidate {
  std::string message_id;    // the local row id
  std::string fallback_key;  // "imap:<folder>:<uid>" or "gmail:<id>": the duplicate key without a Message-ID
  std::optional<std::string> internet_message_id;
  std::string sender;
  std::string subject;
  std::string received_text;
  std::string preview;
  std::optional<std::chrono::sys_seconds> received_at;
  bool is_unread = false;
  bool is_sent = false;
};

struct NewMailInfo {
  std::string account_id;
  std::string account_label;
  std::string message_id;
  std::string thread_id;
  std::string mailbox_id;
  std::string sender;
  std::string subject;
  std::string received_text;
  std::string preview;
  std::string mailbox_name;
  std::string dedupe_key;
};

inline constexpr std::string_view kInboxName = "받은편지함";

}  // namespace brimlet::mail::notification
