/*
 * Turns query rows into records, records into JSON, and flag text into bits or edited lists. Each
 * row mapper builds a name-to-position index over the current row and reads fields through it, so
 * column order in the query does not matter. The flag functions share one strict reader for JSON
 * string arrays and differ in what they do when it refuses the text: parsing falls back to loose
 * words, editing starts from an empty list, and canonicalising returns the input.
 */
#include "mail/storage/records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"
#include "json_input/json_input.h"

namespace brimlet::mail::storage {
namespace {

// The JSON array of strings in the text, or none when the text is anything else.
std::optional<std::vector<std::string>> string_array(std::string_view text) {
  // An empty array yields an empty list, not none; callers depend on that difference to tell "no
  // flags" from "not a flag list".
  auto parsed = json_input::parse_or_discarded(text);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const auto& element : parsed) {
    // One element of another type rejects the whole list, so ["Seen", 1] gives none rather than a
    // partial result.
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Words of a text that is not JSON, such as an IMAP flag list "(\Seen \Draft)".
std::vector<std::string> loose_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // gathered.
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(' || c == ')' || c == '[' || c == ']' ||
        c == ',' || c == '"')
      flush();
    else
      word.push_back(c);
  }
  // The last word may end with the text instead of a separator.
  flush();
  return out;
}

// Strips at most one backslash and compares case-sensitively, so "\Seen" sets read and "seen" sets
// nothing. Bits are only ever set here, which makes repeated and unknown names harmless.
void apply_flag(FlagBits& bits, std::string_view name) {
  if (!name.empty() && name.front() == '\\') name.remove_prefix(1);
  if (name == "Seen") bits.read = true;
  else if (name == "Flagged") bits.flagged = true;
  else if (name == "Answered") bits.answered = true;
  else if (name == "Draft") bits.draft = true;
  else if (name == "Deleted") bits.deleted = true;
}

// Column positions of one row by name; built per mapped row (statements are short-lived).
class Columns {
 public:
  // Keeps a reference to the statement, which must outlive this object and stay on the same row
  // while values are read.
  explicit Columns(const db::Statement& row) : row_(row) {
    int n = row.column_count();
    // emplace keeps the first entry, so when two result columns share a name the leftmost one is
    // read.
    for (int i = 0; i < n; ++i) index_.emplace(row.column_name(i), i);
  }
  std::optional<int> find(const std::string& name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  std::string text(const std::string& name) const {
    auto i = find(name);
    return i ? row_.column_text(*i) : std::string();
  }
  std::optional<std::string> opt_text(const std::string& name) const {
    auto i = find(name);
    return i ? row_.column_optional_text(*i) : std::nullopt;
  }
  std::int64_t integer(const std::string& name) const {
    auto i = find(name);
    return i ? row_.column_int(*i) : 0;
  }
  // A missing column and a value that is not an integer both come back as absent, whereas
  // integer() gives 0 for a missing column.
  std::optional<std::int64_t> opt_int(const std::string& name) const {
    auto i = find(name);
    if (!i || !row_.is_integer(*i)) return std::nullopt;
    return row_.column_int(*i);
  }
  bool flag(const std::string& name) const { return integer(name) != 0; }
  // Three outcomes: absent, false for a stored 0, true for other integers. The bridge overrides
  // need absent and false kept apart.
  std::optional<bool> opt_flag(const std::string& name) const {
    auto v = opt_int(name);
    if (!v) return std::nullopt;
    return *v != 0;
  }

 private:
  const db::Statement& row_;
  std::unordered_map<std::string, int> index_;
};

// A column the query did not select leaves an optional field absent and a plain field empty, zero
// or false, with no error.
Message message_from(const Columns& c) {
  Message m;
  m.id = c.text("id");
  m.account_id = c.text("account_id");
  m.message_id = c.opt_text("message_id");
  m.in_reply_to = c.opt_text("in_reply_to");
  m.references_ = c.opt_text("references_");
  m.thread_id = c.text("thread_id");
  // Zero and negative UIDs are treated as no UID, so the field holds only positive values when set
  // here.
  if (auto uid = c.opt_int("uid"); uid && *uid > 0) m.uid = uid;
  m.folder_id = c.opt_text("folder_id");
  m.subject = c.opt_text("subject");
  m.from_addr = c.opt_text("from_addr");
  m.from_name = c.opt_text("from_name");
  m.to_addr = c.opt_text("to_addr");
  m.cc_addr = c.opt_text("cc_addr");
  m.bcc_addr = c.opt_text("bcc_addr");
  m.reply_to = c.opt_text("reply_to");
  m.date = c.opt_text("date");
  m.flags = c.opt_text("flags");
  m.is_read = c.flag("is_read");
  m.is_flagged = c.flag("is_flagged");
  m.is_answered = c.flag("is_answered");
  m.is_draft = c.flag("is_draft");
  m.is_deleted = c.flag("is_deleted");
  m.has_attachments = c.flag("has_attachments");
  m.preview = c.opt_text("preview");
  m.size = c.integer("size");
  m.auth_results = c.opt_text("auth_results");
  m.body_fetched = c.flag("body_fetched");
  m.sync_status = c.text("sync_status");
  m.send_error = c.opt_text("send_error");
  m.gmail_draft_id = c.opt_text("gmail_draft_id");
  m.created_at = c.text("created_at");
  m.updated_at = c.text("updated_at");
  m.invite_type = c.opt_text("invite_type");
  m.individual_send = c.flag("individual_send");
  m.priority = c.opt_text("priority");
  return m;
}

// Writes an explicit null for an absent value, so the key is present either way and readers can
// rely on it.
template <typename T>
void put(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
  else out[key] = nullptr;
}

}  // namespace

FlagBits parse_flags(std::string_view flags_json) {
  FlagBits bits;
  if (auto names = string_array(flags_json)) {
    for (const auto& name : *names) apply_flag(bits, name);
  } else {
    // Also catches JSON that is not a pure string array: in ["Seen", 1] the brackets, quotes and
    // comma act as separators, leaving the words Seen and 1, so read is still set.
    for (const auto& word : loose_words(flags_json)) apply_flag(bits, word);
  }
  return bits;
}

// Pass the name without a backslash. Elements lose theirs before the comparison but the name does
// not, so "\Seen" would fail to match a stored "\Seen" and be appended a second time.
std::string edit_flag_list(const std::optional<std::string>& list, std::string_view name, bool on, bool sorted) {
  std::vector<std::string> names;
  if (list)
    if (auto parsed = string_array(*list)) names = std::move(*parsed);
  auto is_name = [name](std::string_view element) {
    if (!element.empty() && element.front() == '\\') element.remove_prefix(1);
    return element == name;
  };
  if (on) {
    // An existing spelling is kept as it is: switching Seen on in a list holding "\Seen" adds
    // nothing.
    if (std::ranges::none_of(names, is_name)) names.emplace_back(name);
  } else {
    std::erase_if(names, is_name);
  }
  if (sorted) std::sort(names.begin(), names.end());
  return flags_json(names);
}

std::string canonical_flags_json(std::string_view flags_json) {
  auto names = string_array(flags_json);
  if (!names) return std::string(flags_json);
  // unique removes only neighbouring duplicates, so the sort has to come first: Seen, \Draft, Seen
  // becomes Seen, Seen, \Draft and then Seen, \Draft. The backslash sorts after capital letters.
  std::stable_sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
  return nlohmann::json(*names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Message row_to_message(const db::Statement& row) { return message_from(Columns(row)); }

// Expects the bridge columns under their own aliases beside the message columns. Each override
// applies separately, so a NULL or missing bridge value leaves the message's own value in place.
Message row_to_message_with_bridge_flags(const db::Statement& row) {
  Columns c(row);
  Message m = message_from(c);
  if (auto flags = c.opt_text("bridge_flags")) m.flags = std::move(flags);
  if (auto v = c.opt_flag("mb_is_read")) m.is_read = *v;
  if (auto v = c.opt_flag("mb_is_flagged")) m.is_flagged = *v;
  if (auto v = c.opt_flag("mb_is_answered")) m.is_answered = *v;
  if (auto v = c.opt_flag("mb_is_draft")) m.is_draft = *v;
  if (auto v = c.opt_flag("mb_is_deleted")) m.is_deleted = *v;
  return m;
}

// display_total is not read from the row; it stays absent unless other code fills it in. The
// record's "idle" default for sync_state is overwritten too, with empty text if the column is
// missing.
Folder row_to_folder(const db::Statement& row) {
  Columns c(row);
  Folder f;
  f.id = c.text("id");
  f.account_id = c.text("account_id");
  f.name = c.text("name");
  f.full_path = c.text("full_path");
  f.folder_type = c.opt_text("folder_type");
  f.delimiter = c.opt_text("delimiter");
  f.flags = c.opt_text("flags");
  f.is_local = c.flag("is_local");
  f.total = c.integer("total");
  f.unread = c.integer("unread");
  f.uid_validity = c.opt_int("uid_validity");
  f.uid_next = c.opt_int("uid_next");
  f.highest_modseq = c.opt_int("highest_modseq");
  f.fully_fetched = c.flag("fully_fetched");
  f.sync_oldest_uid = c.opt_int("sync_oldest_uid");
  f.sync_state = c.text("sync_state");
  f.last_synced = c.opt_text("last_synced");
  f.created_at = c.text("created_at");
  f.updated_at = c.text("updated_at");
  return f;
}

Attachment row_to_attachment(const db::Statement& row) {
  Columns c(row);
  Attachment a;
  a.id = c.text("id");
  a.message_id = c.text("message_id");
  a.filename = c.opt_text("filename");
  a.mime_type = c.opt_text("mime_type");
  // Kept optional so that an unknown size differs from a size of 0.
  a.size = c.opt_int("size");
  a.part_id = c.opt_text("part_id");
  a.content_id = c.opt_text("content_id");
  a.is_inline = c.flag("is_inline");
  a.method = c.opt_text("method");
  a.local_path = c.opt_text("local_path");
  a.fetched = c.flag("fetched");
  a.created_at = c.text("created_at");
  return a;
}

// Replaces whatever `out` held. ordered_json keeps insertion order, so the sequence of these
// statements is the sequence of keys in the output; a new field belongs at its place in the
// struct.
void to_json(nlohmann::ordered_json& out, const Message& m) {
  out = nlohmann::ordered_json::object();
  out["id"] = m.id;
  out["account_id"] = m.account_id;
  put(out, "message_id", m.message_id);
  put(out, "in_reply_to", m.in_reply_to);
  put(out, "references_", m.references_);
  out["thread_id"] = m.thread_id;
  // These keys are omitted rather than set to null, which is why they bypass put().
  if (m.uid) out["uid"] = *m.uid;
  if (m.folder_id) out["folder_id"] = *m.folder_id;
  put(out, "subject", m.subject);
  put(out, "from_addr", m.from_addr);
  put(out, "from_name", m.from_name);
  put(out, "to_addr", m.to_addr);
  put(out, "cc_addr", m.cc_addr);
  put(out, "bcc_addr", m.bcc_addr);
  put(out, "reply_to", m.reply_to);
  put(out, "date", m.date);
  put(out, "flags", m.flags);
  out["is_read"] = m.is_read;
  out["is_flagged"] = m.is_flagged;
  out["is_answered"] = m.is_answered;
  out["is_draft"] = m.is_draft;
  out["is_deleted"] = m.is_deleted;
  out["has_attachments"] = m.has_attachments;
  put(out, "preview", m.preview);
  out["size"] = m.size;
  if (m.auth_results) out["auth_results"] = *m.auth_results;
  out["body_fetched"] = m.body_fetched;
  out["sync_status"] = m.sync_status;
  put(out, "send_error", m.send_error);
  if (m.gmail_draft_id) out["gmail_draft_id"] = *m.gmail_draft_id;
  out["created_at"] = m.created_at;
  out["updated_at"] = m.updated_at;
  put(out, "invite_type", m.invite_type);
  out["individual_send"] = m.individual_send;
  put(out, "priority", m.priority);
}

// Unlike the message form, this one omits no key: each absent optional becomes null, including
// display_total straight after a row was mapped.
void to_json(nlohmann::ordered_json& out, const Folder& f) {
  out = nlohmann::ordered_json::object();
  out["id"] = f.id;
  out["account_id"] = f.account_id;
  out["name"] = f.name;
  out["full_path"] = f.full_path;
  put(out, "folder_type", f.folder_type);
  put(out, "delimiter", f.delimiter);
  put(out, "flags", f.flags);
  out["is_local"] = f.is_local;
  out["total"] = f.total;
  out["unread"] = f.unread;
  put(out, "uid_validity", f.uid_validity);
  put(out, "uid_next", f.uid_next);
  put(out, "highest_modseq", f.highest_modseq);
  out["fully_fetched"] = f.fully_fetched;
  put(out, "display_total", f.display_total);
  put(out, "sync_oldest_uid", f.sync_oldest_uid);
  out["sync_state"] = f.sync_state;
  put(out, "last_synced", f.last_synced);
  out["created_at"] = f.created_at;
  out["updated_at"] = f.updated_at;
}

void to_json(nlohmann::ordered_json& out, const Attachment& a) {
  out = nlohmann::ordered_json::object();
  out["id"] = a.id;
  out["message_id"] = a.message_id;
  put(out, "filename", a.filename);
  put(out, "mime_type", a.mime_type);
  put(out, "size", a.size);
  put(out, "part_id", a.part_id);
  put(out, "content_id", a.content_id);
  out["is_inline"] = a.is_inline;
  put(out, "method", a.method);
  put(out, "local_path", a.local_path);
  out["fetched"] = a.fetched;
  out["created_at"] = a.created_at;
}

// dump() throws on text that is not valid UTF-8, so a single bad element turns the entire list
// into "[]".
std::string flags_json(const std::vector<std::string>& flags) {
  try {
    return nlohmann::json(flags).dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";
  }
}

}  // namespace brimlet::mail::storage
