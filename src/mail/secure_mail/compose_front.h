#pragma once
// The front half that the two backend sending paths (secure and tracked) share with an ordinary send: the
// account row, the sender identity, the Reply-To rule and the attached files carried inline as base64 after the
// 25 MiB check on sizes alone.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"
#include "mail/outbox/identity.h"
#include "mail/secure_mail/models.h"

namespace brimlet::mail::secure_mail::front {

struct SenderRow {
  std::string email;
  std::optional<std::string> display_name;
  std::string provider;
};

// DATABASE "계정 조회 실패: {}" (no detail) when the row cannot be read or is missing.
asio::awaitable<std::expected<SenderRow, error::IpcError>> read_account_row(db::pool::PoolHandle pool,
                                                                            std::string account_id);

// A keyed failure text as VALIDATION with its key and detail.
error::IpcError keyed_validation(std::string text);

// The Reply-To setting trimmed as a one-element list; none when blank, and none with the warning `warning` when it
// holds a control character (U+0000..U+001F, U+007F..U+009F).
std::optional<std::vector<std::string>> reply_to_list(const std::optional<std::string>& setting,
                                                      std::string_view log_target, std::string_view warning);

// Files in the order given, then inline images; `log_prefix` names the path in the log lines ("secure_mail",
// "read_receipt"). None when there are neither.
std::expected<std::optional<std::vector<models::AttachmentItem>>, error::IpcError> collect_attachments(
    const compose::ComposeRequest& request, std::string_view log_target, std::string_view log_prefix);

// What both draft sends settle before their own request: the send policy, the sender identity, the Reply-To
// setting, and the request with its inline images deduplicated and only files the user may attach.
// `log_prefix` names the path in the policy refusal's warning ("secure_mail", "read_receipt").
struct DraftFront {
  outbox::FromIdentity from;
  std::optional<std::string> reply_to;
  compose::ComposeRequest request;
};
asio::awaitable<std::expected<DraftFront, error::IpcError>> settle_draft_front(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              compose::ComposeRequest request,
                                                                              std::string_view log_target,
                                                                              std::string_view log_prefix);

// Standard base64 (RFC 4648, "=" padding, no line breaks).
std::string standard_base64(std::string_view bytes);

}  // namespace brimlet::mail::secure_mail::front
