#pragma once
// What an open of an already stored message mends before it answers: a missing
// preview, links of the retired inline scheme, inline images never stored, lost
// attachment rows. Only the cid_resolved read and a detail reload can fail the
// open; every other failure is logged and left for the next open.
#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "commands/mail/reading.h"
#include "mail/reading/body_fetch_slot.h"

namespace brimlet::commands::mail {

// `slot` is the message's body-fetch slot when the open holds it; the
// attachment-row repair takes it otherwise.
asio::awaitable<std::expected<brimlet::mail::storage::MessageDetail, error::IpcError>> repair_stored_message(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string message_id, DataRootLookup data_root,
    brimlet::mail::storage::MessageDetail detail, std::optional<brimlet::mail::reading::MessageOpSlot>& slot);

// "db:mail_changed" for the account, when there is an app to tell.
void emit_mail_changed(const std::optional<platform::AppHandle>& app, const std::string& account_id);

}  // namespace brimlet::commands::mail
