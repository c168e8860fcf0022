#pragma once
// Invitation mails: the card of a meeting invitation, answer or cancellation read from the mail's own calendar
// attachment, and the attendee's answer delivered to the calendar server before the mail goes to Trash.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/mail/context.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/reading/calendar_side.h"

namespace brimlet::commands::mail {

struct MailInvitation {
  std::string uid;
  std::string method;
  int invite_type = 0;
  std::string title;
  std::int64_t dt_start = 0, dt_end = 0;  // Unix milliseconds
  bool all_day = false;
  std::optional<std::string> timezone, location, organizer_email, organizer_cn, recurrence;
  std::optional<std::int64_t> sequence;
  bool enable_response = false;
  std::optional<std::string> my_partstat;
  std::optional<std::string> event_id;
};
void to_json(nlohmann::ordered_json& out, const MailInvitation& invitation);

// Unix milliseconds of an event time: an all-day date at 00:00 UTC, a zoned time converted to UTC first, a time
// without zone read as UTC. None when the text does not read; an error when the zone conversion cannot run.
std::expected<std::optional<std::int64_t>, std::string> ical_datetime_to_epoch_ms(
    brimlet::mail::reading::CalendarSide& side, std::string_view text, const std::optional<std::string>& tzid,
    bool all_day);

// None when the message is not shown as an invitation.
asio::awaitable<std::expected<std::optional<MailInvitation>, error::IpcError>> get_mail_invitation(
    db::pool::PoolHandle pool, std::string message_id, std::shared_ptr<brimlet::mail::reading::CalendarSide> side);

struct RespondToMailInvitationRequest {
  std::string account_id;
  std::string message_id;
  std::string partstat;  // "ACCEPTED", "DECLINED" or "TENTATIVE"
  std::optional<std::string> comment;
};
// Snake-case keys, unknown keys ignored; any other PARTSTAT (also in another case) is refused.
void from_json(const nlohmann::json& in, RespondToMailInvitationRequest& out);

struct InvitationContext {
  OrganiseContext organise;  // pool, app, and the queue kick of the Trash move
  std::shared_ptr<brimlet::mail::reading::CalendarSide> side;
};

// The occurrence a Google answer is for: none without RECURRENCE-ID; a 19-character local time with a start zone
// as its UTC instant; any other text unchanged.
std::expected<std::optional<std::string>, std::string> occurrence_key(brimlet::mail::reading::CalendarSide& side,
                                                                      const brimlet::mail::reading::ParsedEvent& event);

asio::awaitable<std::expected<void, error::IpcError>> respond_to_mail_invitation(
    InvitationContext ctx, RespondToMailInvitationRequest request);

// Moves the mail to Trash unless its chosen folder already is the Trash.
asio::awaitable<std::expected<void, error::IpcError>> trash_invitation_mail(const OrganiseContext& ctx,
                                                                           std::string message_id);

}  // namespace brimlet::commands::mail
