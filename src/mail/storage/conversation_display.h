#pragma once
// What a conversation row shows beyond the list statement's columns: the subject of the thread's earliest message in
// the listed folder and the thread's distinct senders there, newest first. One statement serves a whole page.
#include <compare>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace brimlet::mail::storage {

struct ConversationParticipant {
  std::optional<std::string> name, addr;  // as stored on the message
  bool operator==(const ConversationParticipant&) const = default;
};

struct ConversationDisplay {
  std::optional<std::string> first_subject;
  std::vector<ConversationParticipant> participants;
};

struct ConversationKey {
  std::string folder_id, thread_id, account_id;
  auto operator<=>(const ConversationKey&) const = default;
};

using ConversationDisplays = std::map<ConversationKey, ConversationDisplay>;

// The display of every (folder, thread, account) of the page that has messages in its folder. Senders are one
// participant per address (case and surrounding blanks aside), else per name; a message with neither adds none. An
// empty page runs no statement.
std::expected<ConversationDisplays, std::string> conversation_displays_in(db::Connection& conn,
                                                                          std::span<const ConversationKey> page);

// The same text of the statement, for plan checks (binds: thread ids, folder ids, each one JSON array).
std::string_view conversation_display_sql();

}  // namespace brimlet::mail::storage
