#pragma once
// The JSON records of the Gmail API as the client decodes them (gmail/parse.h). Member names are the server's;
// optional members are absent when missing or null, lists empty when missing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::gmail {

struct GmailHeader {
  std::string name;  // the case the server sends
  std::string value;
};

struct GmailPayload {
  std::optional<std::string> mime_type;
  std::string filename;
  std::vector<GmailHeader> headers;
  std::vector<GmailPayload> parts;
};

struct GmailMessageMeta {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  std::optional<std::string> snippet;
  std::optional<std::uint64_t> size_estimate;
  std::optional<std::string> internal_date;  // milliseconds since the epoch, as the server's text
  std::optional<GmailPayload> payload;
};

struct GmailMessageRef {
  std::string id;
  std::string thread_id;
};

struct GmailMessageList {
  std::vector<GmailMessageRef> messages;
  std::optional<std::string> next_page_token;  // absent on the last page
};

struct GmailProfile {
  std::string email_address;
  std::optional<std::uint64_t> messages_total;
  std::optional<std::uint64_t> threads_total;
  std::string history_id;
};

// One history record: the ids of the messages each change names.
struct GmailHistoryRecord {
  std::vector<std::string> messages_added;
  std::vector<std::string> messages_deleted;
  std::vector<std::string> labels_added;
  std::vector<std::string> labels_removed;
};

struct GmailHistoryList {
  std::vector<GmailHistoryRecord> history;
  std::optional<std::string> next_page_token;
  std::optional<std::string> history_id;
};

struct GmailLabel {
  std::string id;
  std::string name;
  std::optional<std::string> type;
};

struct GmailLabelList {
  std::vector<GmailLabel> labels;
};

struct GmailDraftMessageRef {
  std::string id;
  std::optional<std::string> thread_id;
};

struct GmailDraft {
  std::string id;
  GmailDraftMessageRef message;
};

struct GmailMessageRaw {
  std::string id;
  std::vector<std::string> label_ids;
  std::string raw;  // base64url; gmail::parse::decode_raw gives the bytes
};

// The answer to a send: the id and thread Gmail filed the message under.
struct GmailSendResponse {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
};

// One address the account may send as; no member is required.
struct GmailSendAsEntry {
  std::string send_as_email;
  std::optional<std::string> display_name;
  std::optional<std::string> reply_to_address;
  bool is_primary = false;
  bool is_default = false;
  bool treat_as_alias = false;
  std::optional<std::string> verification_status;
  std::optional<std::string> signature;
};

struct GmailSendAsList {
  std::vector<GmailSendAsEntry> send_as;
};

}  // namespace brimlet::gmail
