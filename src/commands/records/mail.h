#pragma once
// The keys of the mail requests: folder lists, searches and their bulk actions, invitations, composed mail, secure
// and scheduled mail, and the server-side mailbox settings (each read by its own reader under src/mail), declared
// for the argument check and the command reference.
#include "commands/args.h"

namespace brimlet::commands::records {

inline constexpr Param kListSort[] = {
    required("type", ArgType::string).with_note("date, from or size").with_example(R"("date")"),
    required("direction", ArgType::string).with_note("asc or desc").with_example(R"("desc")"),
};

inline constexpr Param kListMessages[] = {
    required("folder_id", ArgType::string),
    required("per_page", ArgType::integer).with_note("messages (or threads) per page").with_example("50"),
    optional("before_date", ArgType::string).with_note("the paging cursor: the last row's date of the page before"),
    optional("account_id", ArgType::string),
    optional("account_ids", ArgType::array).of(ArgType::string).with_note("a merged folder of several accounts"),
    optional("before_message_id", ArgType::string).with_note("the paging cursor: the last row's id"),
    optional("retain_ids", ArgType::array).of(ArgType::string).with_note("rows kept on the page although filtered"),
    optional("gmail_categories", ArgType::array).of(ArgType::integer).with_note("Gmail inbox category numbers"),
    optional("filters", ArgType::array).of(ArgType::string).with_note("unread, toMe, importance or attachment"),
    optional("sort", ArgType::object).with_keys(kListSort).with_note("default: by date, newest first"),
    optional("before_sort_key", ArgType::string).with_note("the paging cursor of a sorted list"),
    optional("hidden_thread_types", ArgType::array)
        .of(ArgType::string)
        .with_note("sent, trash, archive or junk: messages of those folders left out of threads"),
};

inline constexpr Param kListScope[] = {
    required("list", ArgType::object).with_keys(kListMessages).with_note("the list as `list_messages` takes it"),
    required("thread", ArgType::boolean).with_note("true: the list's threads, every message of each"),
};

inline constexpr Param kDeleteItem[] = {
    required("message_id", ArgType::string),
    optional("source_folder_id", ArgType::string).with_note("the folder the message is listed in"),
    optional("permanent", ArgType::boolean).with_note("true: past the trash"),
};

// A Gmail message's user labels as they shall be: exactly these folders.
inline constexpr Param kLabelAssignment[] = {
    required("message_id", ArgType::string),
    required("label_folder_ids", ArgType::array).of(ArgType::string).with_note("the label folders it keeps or gets"),
};

// What a label change or a move undoes: the message, the folder it went to and the labels it had.
inline constexpr Param kRestoreLabelsItem[] = {
    required("message_id", ArgType::string),
    required("from_folder_id", ArgType::string).with_note("the folder the message is in now"),
    required("label_folder_ids", ArgType::array).of(ArgType::string).with_note("the label folders it had"),
};

inline constexpr Param kZipItem[] = {
    required("source_path", ArgType::path).with_note("a file the program reads").with_example(R"("/tmp/brimlet-examples/photo.png")"),
    required("file_name", ArgType::string).with_note("its name inside the archive").with_example(R"("photo.png")"),
};

inline constexpr Param kSearchFilters[] = {
    optional("date_before", ArgType::string).with_note("a date (YYYY-MM-DD) or an RFC 3339 instant, inclusive"),
    optional("date_after", ArgType::string).with_note("a date (YYYY-MM-DD) or an RFC 3339 instant, inclusive"),
    optional("has_attachments", ArgType::boolean),
    optional("read_status", ArgType::string).with_note("all, read or unread"),
    optional("is_flagged", ArgType::boolean),
    optional("folder_ids", ArgType::array).of(ArgType::string),
    optional("from", ArgType::array).of(ArgType::string).with_note("sender addresses or names"),
    optional("to", ArgType::array).of(ArgType::string).with_note("recipient addresses or names"),
    optional("subject", ArgType::string),
    optional("to_me", ArgType::boolean),
    optional("priority_high", ArgType::boolean),
};

inline constexpr Param kSearchThreads[] = {
    required("query", ArgType::string).with_note("up to 512 bytes, no NUL").with_example(R"("invoice")"),
    required("account_id", ArgType::string),
    optional("account_ids", ArgType::array).of(ArgType::string).with_note("several accounts searched as one"),
    optional("folder_id", ArgType::string).with_note("absent: every folder"),
    optional("filters", ArgType::object).with_keys(kSearchFilters),
    optional("server_match_ids", ArgType::array)
        .of(ArgType::string)
        .with_note("ids a server search found, shown with the local matches"),
    optional("limit", ArgType::integer).with_note("threads per page"),
    optional("before_date", ArgType::string).with_note("the paging cursor: the last thread's date"),
    optional("before_thread_id", ArgType::string).with_note("the paging cursor: the last thread's id"),
};

inline constexpr Param kBulkAction[] = {
    required("type", ArgType::string).with_note("delete, move, archive or set_read").with_example(R"("archive")"),
    optional("permanent", ArgType::boolean).with_note("with delete (required there): past the trash"),
    optional("mark_read_first", ArgType::boolean).with_note("with delete (required there)"),
    optional("target_folder_id", ArgType::string).with_note("with move (required there)"),
    optional("read", ArgType::boolean).with_note("with set_read (required there)").with_example("true"),
};

inline constexpr Param kServerSearchScope[] = {
    required("tag", ArgType::string).with_note("folder, account or role").with_example(R"("account")"),
    optional("folder_id", ArgType::string).with_note("with folder (required there)"),
    optional("role", ArgType::string).with_note("with role (required there): the folder role searched"),
};

inline constexpr Param kInvitationAnswer[] = {
    required("account_id", ArgType::string),
    required("message_id", ArgType::string).with_note("the mail that carries the invitation"),
    required("partstat", ArgType::string).with_note("ACCEPTED, DECLINED or TENTATIVE").with_example(R"("ACCEPTED")"),
    optional("comment", ArgType::string),
};

inline constexpr Param kAddress[] = {
    required("email", ArgType::string).with_example(R"("ada@example.com")"),
    optional("name", ArgType::string),
};

inline constexpr Param kComposeAttachment[] = {
    required("filename", ArgType::string),
    required("path", ArgType::string).with_note("a file the program reads when it sends"),
    optional("mime_type", ArgType::string),
};

inline constexpr Param kInlineImage[] = {
    required("content_id", ArgType::string).with_note("the cid: the HTML body names"),
    required("filename", ArgType::string),
    required("mime_type", ArgType::string),
    required("base64", ArgType::string).with_note("the image's bytes in base64"),
};

inline constexpr Param kCompose[] = {
    required("to_addr", ArgType::array).with_keys(kAddress).with_example(R"([{"email":"ada@example.com"}])"),
    optional("cc_addr", ArgType::array).with_keys(kAddress),
    optional("bcc_addr", ArgType::array).with_keys(kAddress),
    required("subject", ArgType::string).with_example(R"("Hello")"),
    required("body_text", ArgType::string).with_example(R"("Hello, Ada.")"),
    optional("body_html", ArgType::string),
    optional("attachments", ArgType::array).with_keys(kComposeAttachment),
    optional("inline_images", ArgType::array).with_keys(kInlineImage),
    optional("in_reply_to", ArgType::string).with_note("the Message-ID answered"),
    optional("references", ArgType::string).with_note("the References header"),
    optional("from", ArgType::object).with_keys(kAddress).with_note("absent: the account's own address"),
    optional("individual_send", ArgType::boolean).with_note("one mail per recipient"),
    optional("priority", ArgType::string).with_note("high, normal or low"),
};

inline constexpr Param kSecureOptions[] = {
    optional("expires_at", ArgType::string).with_note("an RFC 3339 instant or a date after which the mail is gone"),
};

inline constexpr Param kSecureRecipient[] = {
    required("email", ArgType::string).with_example(R"("ada@example.com")"),
    optional("name", ArgType::string),
};

inline constexpr Param kSecureAttachment[] = {
    required("filename", ArgType::string),
    required("content_base64", ArgType::string),
    optional("content_type", ArgType::string),
    optional("content_id", ArgType::string),
};

inline constexpr Param kSecureMail[] = {
    required("sender_email", ArgType::string).with_example(R"("me@example.com")"),
    optional("sender_name", ArgType::string),
    required("recipient_list", ArgType::array)
        .with_keys(kSecureRecipient)
        .with_example(R"([{"email":"ada@example.com"}])"),
    optional("cc_list", ArgType::array).with_keys(kSecureRecipient),
    optional("bcc_list", ArgType::array).with_keys(kSecureRecipient),
    required("subject", ArgType::string).with_example(R"("Hello")"),
    required("body_html", ArgType::string).with_example(R"("<p>Hello</p>")"),
    optional("attachments", ArgType::array).with_keys(kSecureAttachment),
    required("options", ArgType::object).with_keys(kSecureOptions),
    required("secure_send_enabled", ArgType::boolean),
    required("read_receipt", ArgType::boolean),
    optional("in_reply_to", ArgType::string),
    optional("references", ArgType::array).of(ArgType::string),
    optional("reply_to", ArgType::array).of(ArgType::string),
};

inline constexpr Param kScheduledRecipient[] = {
    optional("email", ArgType::string),
    optional("name", ArgType::string),
};

inline constexpr Param kCreateScheduled[] = {
    required("scheduled_time", ArgType::string)
        .with_note("an RFC 3339 instant")
        .with_example(R"("2030-03-01T09:00:00Z")"),
    required("eml_bytes", ArgType::array)
        .of(ArgType::integer)
        .with_note("the RFC 5322 message, one byte (0-255) each")
        .with_example("[83,117,98,106,101,99,116,58,32,104,105,13,10,13,10,104,105]"),
    required("eml_filename", ArgType::string).with_example(R"("mail.eml")"),
    optional("snippet", ArgType::string).with_note("the list's preview text"),
    optional("bcc", ArgType::array).with_keys(kScheduledRecipient),
    optional("send_mode", ArgType::string),
    optional("secure_options", ArgType::object).with_keys(kSecureOptions),
};

inline constexpr Param kUpdateScheduled[] = {
    optional("scheduled_time", ArgType::string).with_note("an RFC 3339 instant"),
    optional("eml_bytes", ArgType::array).of(ArgType::integer).with_note("the RFC 5322 message, one byte (0-255) each"),
    optional("eml_filename", ArgType::string),
    optional("status", ArgType::string),
    optional("snippet", ArgType::string),
    optional("bcc", ArgType::array).with_keys(kScheduledRecipient),
};

inline constexpr Param kScheduledList[] = {
    optional("skip", ArgType::integer).with_note("rows skipped (paging)"),
    optional("limit", ArgType::integer).with_note("rows per page"),
    optional("order_by", ArgType::string),
    optional("order_dir", ArgType::string).with_note("asc or desc"),
    optional("status", ArgType::string),
    optional("sender_email", ArgType::string),
};

inline constexpr Param kScheduledSearch[] = {
    optional("query", ArgType::string),
    optional("skip", ArgType::integer).with_note("rows skipped (paging)"),
    optional("limit", ArgType::integer).with_note("rows per page"),
};

inline constexpr Param kVacation[] = {
    required("enabled", ArgType::boolean).with_example("false"),
    optional("since", ArgType::string).with_note("an RFC 3339 instant or a date; absent or null: from now"),
    optional("until", ArgType::string).with_note("an RFC 3339 instant or a date; absent or null: no end"),
    required("subject", ArgType::string).with_example(R"("Away")"),
    required("message", ArgType::string).with_example(R"("Back on Monday.")"),
};

inline constexpr Param kForwarding[] = {
    required("enabled", ArgType::boolean).with_example("false"),
    required("emails", ArgType::array).of(ArgType::string).with_example(R"(["ada@example.com"])"),
    required("keep_copy", ArgType::boolean).with_note("false: forwarded mail is deleted here").with_example("true"),
};

inline constexpr Param kRuleCondition[] = {
    required("test", ArgType::string).with_note("always, from, to, cc, subject, body, subjectOrBody, over or under"),
    required("value", ArgType::string),
    optional("option", ArgType::string).with_note("all or domain"),
    optional("not", ArgType::boolean).with_note("true: the test negated"),
};

inline constexpr Param kRuleAction[] = {
    required("action", ArgType::string).with_note("move, copy, delete, markRead, forward, redirect or markJunk"),
    optional("arg", ArgType::string).with_note("the folder of move and copy, the address of forward and redirect"),
};

inline constexpr Param kRule[] = {
    required("conditions", ArgType::array)
        .with_keys(kRuleCondition)
        .with_example(R"([{"test":"from","value":"news@example.com"}])"),
    required("actions", ArgType::array).with_keys(kRuleAction).with_example(R"([{"action":"markRead"}])"),
    optional("stop", ArgType::boolean).with_note("true: no later rule runs on a mail this one took"),
};

inline constexpr Param kServerRule[] = {
    optional("id", ArgType::integer).with_note("the server's id; ignored on create"),
    optional("order", ArgType::integer).with_note("32-bit; the rule's place in the list"),
    optional("name", ArgType::string).with_example(R"("Newsletters")"),
    required("rule", ArgType::object).with_keys(kRule),
    optional("enabled", ArgType::boolean),
};

}  // namespace brimlet::commands::records
