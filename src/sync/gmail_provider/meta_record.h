#pragma once
// What the save of a message's API metadata takes from it, as plain functions: whether any folder keeps the
// message, the header block rebuilt from the header list, the internal date as RFC 3339, and the row it becomes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gmail/models.h"
#include "mail/storage/gmail.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {

// Whether an effective folder label of the message maps to a folder; an empty map (no folders yet) keeps all.
bool kept_locally(const std::vector<std::string>& label_ids, const LabelMap& labels);

// "<name>: <value>\r\n" per header in order, CR and LF taken out of both, then one more "\r\n".
std::string header_block(const std::vector<gmail::GmailHeader>& headers);

// Milliseconds since the epoch ("+"/"-" allowed, all digits, fits 64 bits) as a UTC RFC 3339 instant, with
// milliseconds only when it has some; none for anything else.
std::optional<std::string> internal_date_to_rfc3339(std::string_view text);

// The store's row for the metadata: header columns from the rebuilt block (none without a payload), the display
// date (internal date, else the Date header), attachments, preview, size and labels.
mail::storage::gmail::GmailMessageInput message_input(const std::string& account_id, const std::string& remote_id,
                                                      const gmail::GmailMessageMeta& meta);

}  // namespace brimlet::sync::gmail_provider
