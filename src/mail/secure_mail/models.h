#pragma once
// The records of the secure-send service as they travel between the web UI, the core and the service: the same
// snake_case keys everywhere, read and written whole. Readers skip keys they do not know and refuse a missing
// required key or a value of the wrong type; writers emit the keys in declaration order and leave optional keys
// out when they hold nothing (never null). Scheduled send reuses `SecureMailOptions`.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::mail::secure_mail::models {

struct RecipientItem {
  std::string email;
  std::optional<std::string> name;
  friend bool operator==(const RecipientItem&, const RecipientItem&) = default;
};

struct AttachmentItem {
  std::string filename;
  std::string content_base64;
  std::optional<std::string> content_type;
  std::optional<std::string> content_id;  // set for an inline image the HTML body refers to
  friend bool operator==(const AttachmentItem&, const AttachmentItem&) = default;
};

struct SecureMailOptions {
  std::optional<std::string> expires_at;  // passed on as given; the commands refuse one that names no moment
  friend bool operator==(const SecureMailOptions&, const SecureMailOptions&) = default;
};

struct SendSecureMailRequest {
  std::string sender_email;
  std::optional<std::string> sender_name;
  std::vector<RecipientItem> recipient_list;
  std::optional<std::vector<RecipientItem>> cc_list;
  std::optional<std::vector<RecipientItem>> bcc_list;
  std::string subject;
  std::string body_html;
  std::optional<std::vector<AttachmentItem>> attachments;
  SecureMailOptions options;
  bool secure_send_enabled = false;
  bool read_receipt = false;
  std::optional<std::string> in_reply_to;
  std::optional<std::vector<std::string>> references;
  std::optional<std::vector<std::string>> reply_to;
  friend bool operator==(const SendSecureMailRequest&, const SendSecureMailRequest&) = default;
};

struct FailedRecipient {
  std::string email;
  std::string reason;
  friend bool operator==(const FailedRecipient&, const FailedRecipient&) = default;
};

struct SendSecureMailResponse {
  std::string secure_mail_id;
  std::string status;
  std::string link_url;
  std::string message_id;
  std::int64_t sent_count = 0;
  std::vector<FailedRecipient> failed_recipients;
  std::string created_at;
  friend bool operator==(const SendSecureMailResponse&, const SendSecureMailResponse&) = default;
};

struct SecureMailStatusResponse {
  bool is_secure_mail = false;
  std::optional<std::string> expired_date;
  friend bool operator==(const SecureMailStatusResponse&, const SecureMailStatusResponse&) = default;
};

// Readers of a parsed value; the error is the reader's text naming the key ("missing field `email`", ...).
std::expected<RecipientItem, std::string> read_recipient_item(const nlohmann::json& value);
std::expected<AttachmentItem, std::string> read_attachment_item(const nlohmann::json& value);
std::expected<SecureMailOptions, std::string> read_secure_mail_options(const nlohmann::json& value);
std::expected<SendSecureMailRequest, std::string> read_send_secure_mail_request(const nlohmann::json& value);
std::expected<FailedRecipient, std::string> read_failed_recipient(const nlohmann::json& value);
std::expected<SendSecureMailResponse, std::string> read_send_secure_mail_response(const nlohmann::json& value);
std::expected<SecureMailStatusResponse, std::string> read_secure_mail_status_response(const nlohmann::json& value);

// Compact JSON text of each record.
std::string write_secure_mail_options(const SecureMailOptions& options);
std::string write_send_secure_mail_request(const SendSecureMailRequest& request);
std::string write_send_secure_mail_response(const SendSecureMailResponse& response);
std::string write_secure_mail_status_response(const SecureMailStatusResponse& status);

}  // namespace brimlet::mail::secure_mail::models
