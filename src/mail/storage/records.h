#pragma once
// The records through which the rest of the program sees stored mail, the flags format shared by every writer
// of flags, and the mappers that build the records from query rows (read by column name).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::db {
class Statement;
}

namespace brimlet::mail::storage {

struct Message {
  std::string id;
  std::string account_id;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references_;
  std::string thread_id;
  std::optional<std::int64_t> uid;
  std::optional<std::string> folder_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_addr;
  std::optional<std::string> from_name;
  std::optional<std::string> to_addr;
  std::optional<std::string> cc_addr;
  std::optional<std::string> bcc_addr;
  std::optional<std::string> reply_to;
  std::optional<std::string> date;
  std::optional<std::string> flags;
  bool is_read = false;
  bool is_flagged = false;
  bool is_answered = false;
  bool is_draft = false;
  bool is_deleted = false;
  bool has_attachments = false;
  std::optional<std::string> preview;
  std::int64_t size = 0;
  std::optional<std::string> auth_results;
  bool body_fetched = false;
  std::string sync_status;
  std::optional<std::string> send_error;
  std::optional<std::string> gmail_draft_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> invite_type;
  bool individual_send = false;
  std::optional<std::string> priority;
};

struct Folder {
  std::string id;
  std::string account_id;
  std::string name;
  std::string full_path;
  std::optional<std::string> folder_type;
  std::optional<std::string> delimiter;
  std::optional<std::string> flags;
  bool is_local = false;
  std::int64_t total = 0;
  std::int64_t unread = 0;
  std::optional<std::int64_t> uid_validity;
  std::optional<std::int64_t> uid_next;
  std::optional<std::int64_t> highest_modseq;
  bool fully_fetched = false;
  std::optional<std::int64_t> display_total;
  std::optional<std::int64_t> sync_oldest_uid;
  std::string sync_state = "idle";
  std::optional<std::string> last_synced;
  std::string created_at;
  std::string updated_at;
};

struct Attachment {
  std::string id;
  std::string message_id;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> part_id;
  std::optional<std::string> content_id;
  bool is_inline = false;
  std::optional<std::string> method;
  std::optional<std::string> local_path;
  bool fetched = false;
  std::string created_at;
};

struct FlagBits {
  bool read = false;
  bool flagged = false;
  bool answered = false;
  bool draft = false;
  bool deleted = false;
  bool operator==(const FlagBits&) const = default;
};

// The five system flags of a flags JSON text. Elements are compared whole (a keyword such as "$NotSeen" is not
// "Seen"); a leading IMAP backslash is ignored. Text that is not JSON, such as an IMAP list "(\Seen \Draft)", is
// read word by word with the same whole-word rule.
FlagBits parse_flags(std::string_view flags_json);

// The list with one flag set or cleared, element by element as parse_flags reads it (with or without the IMAP
// backslash), so that a keyword merely containing the name ("$NotSeen") is neither taken for it nor removed.
// Set: the name is appended unless present; cleared: every spelling of it goes. NULL and text that is not a JSON
// array of strings count as an empty list. `sorted` orders the result byte-wise; otherwise the others keep their
// order and text.
std::string edit_flag_list(const std::optional<std::string>& flags_json, std::string_view name, bool on, bool sorted);

// A flag list as a JSON array of strings ("[]" when it cannot be written).
std::string flags_json(const std::vector<std::string>& flags);

// Sorted, de-duplicated, compact; text that is not a JSON array of strings comes back unchanged.
std::string canonical_flags_json(std::string_view flags_json);

// Mappers over the current row of a stepped statement. Required columns missing from the row are a defect of the
// calling query; they read as empty here rather than crash.
Message row_to_message(const db::Statement& row);
Message row_to_message_with_bridge_flags(const db::Statement& row);
Folder row_to_folder(const db::Statement& row);
Attachment row_to_attachment(const db::Statement& row);

// JSON forms keep the declaration order of the fields; absent optional fields are null, except uid, folder_id,
// auth_results and gmail_draft_id of a message, which are left out.
void to_json(nlohmann::ordered_json& out, const Message& message);
void to_json(nlohmann::ordered_json& out, const Folder& folder);
void to_json(nlohmann::ordered_json& out, const Attachment& attachment);

}  // namespace brimlet::mail::storage
