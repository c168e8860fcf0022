#pragma once
// The records of the read-receipt service as they travel between the service, the core, the local status cache
// and the web UI: the same snake_case keys everywhere, read and written whole. Readers skip keys they do not
// know and refuse a missing required key or a value of the wrong type or range; writers emit the keys in
// declaration order, optional values left out or written as null as each record says.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/secure_mail/models.h"

namespace brimlet::mail::read_receipt::models {

struct RrEmailAddress {
  std::string email;
  std::optional<std::string> display_name;
  friend bool operator==(const RrEmailAddress&, const RrEmailAddress&) = default;
};

struct SendReadReceiptRequest {
  RrEmailAddress sender;
  std::optional<std::vector<RrEmailAddress>> to;
  std::optional<std::vector<RrEmailAddress>> cc;
  std::optional<std::vector<RrEmailAddress>> bcc;
  std::string subject;
  std::optional<std::string> html_body;
  std::optional<std::string> text_body;
  std::optional<std::vector<secure_mail::models::AttachmentItem>> attachments;
  std::optional<std::string> in_reply_to;
  std::optional<std::vector<std::string>> references;
  std::optional<std::vector<std::string>> reply_to;
  friend bool operator==(const SendReadReceiptRequest&, const SendReadReceiptRequest&) = default;
};

struct RrRecipientResult {
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> type;
  std::optional<std::string> receipt_id;  // written as null when none
  std::optional<std::string> message_id;  // written as null when none
  std::string status;
  std::optional<std::string> error;
  friend bool operator==(const RrRecipientResult&, const RrRecipientResult&) = default;
};

struct SendReadReceiptResponse {
  std::string send_id;
  std::uint32_t sent_count = 0;
  std::uint32_t failed_count = 0;
  std::vector<RrRecipientResult> results;
  friend bool operator==(const SendReadReceiptResponse&, const SendReadReceiptResponse&) = default;
};

struct ByTypeCount {
  std::uint32_t total = 0;
  std::uint32_t read = 0;
  friend bool operator==(const ByTypeCount&, const ByTypeCount&) = default;
};

struct SendStatusByType {
  std::optional<ByTypeCount> to;
  std::optional<ByTypeCount> cc;
  std::optional<ByTypeCount> bcc;
  friend bool operator==(const SendStatusByType&, const SendStatusByType&) = default;
};

struct RecipientStatus {
  std::string receipt_id;
  std::string message_id;
  std::string sender_email;
  std::string recipient_email;
  std::string recipient_type;
  std::optional<std::string> recipient_display_name;  // omitted when none
  std::optional<std::string> sender_display_name;     // omitted when none
  std::optional<std::string> subject;                 // null when none
  std::string mail_format;
  bool pixel_inserted = false;
  std::string sent_at;
  std::string status;
  bool is_proxy_read = false;
  std::optional<std::string> first_read_at;       // null when none
  std::optional<std::string> first_read_real_at;  // null when none
  std::optional<std::string> last_read_at;        // null when none
  std::uint32_t read_count = 0;
  std::uint32_t read_count_real = 0;
  std::uint32_t read_count_proxy = 0;
  friend bool operator==(const RecipientStatus&, const RecipientStatus&) = default;
};

struct SendStatusResponse {
  std::string send_id;                              // empty when the service leaves it out
  std::string sender_email;
  std::optional<std::string> sender_display_name;  // omitted when none
  std::optional<std::string> subject;              // null when none
  std::string sent_at;
  std::uint32_t total = 0;
  std::uint32_t read = 0;
  std::uint32_t unread = 0;
  double read_percentage = 0;
  SendStatusByType by_type;
  std::vector<RecipientStatus> recipients;
  friend bool operator==(const SendStatusResponse&, const SendStatusResponse&) = default;
};

struct ReadReportResponse {
  std::string status;
  std::string receipt_id;
  bool already_reported = false;
  std::optional<std::string> first_reported_at;  // null when none
  std::uint32_t report_count = 0;
  friend bool operator==(const ReadReportResponse&, const ReadReportResponse&) = default;
};

std::expected<SendReadReceiptResponse, std::string> read_send_read_receipt_response(const nlohmann::json& value);
std::expected<SendStatusResponse, std::string> read_send_status_response(const nlohmann::json& value);
// From the cached text: nothing but white space may follow the object, and a key written twice is refused.
std::expected<SendStatusResponse, std::string> read_send_status_response_text(std::string_view text);
std::expected<ReadReportResponse, std::string> read_read_report_response(const nlohmann::json& value);

std::string write_send_read_receipt_request(const SendReadReceiptRequest& request);
std::string write_send_read_receipt_response(const SendReadReceiptResponse& response);
std::string write_send_status_response(const SendStatusResponse& status);
std::string write_read_report_response(const ReadReportResponse& report);

}  // namespace brimlet::mail::read_receipt::models
