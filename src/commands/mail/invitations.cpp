// Invitation cards and answers. The card is read from the store alone; the answer reaches the calendar server
// first and only then is the mail moved to Trash, so a refused answer leaves the mail where the user sees it.
#include "commands/mail/invitations.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "account/manager.h"
#include "account/sync_profile.h"
#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/delete.h"
#include "commands/records/mail.h"
#include "db/sqlite.h"
#include "json_input/refusal.h"
#include "logging/log.h"
#include "mail/storage/bodies.h"
#include "mail/storage/folders.h"
#include "mime_parser/decoders/utf8.h"
#include "mime_parser/mail/ical.h"
#include "mime_parser/mail/text_util.h"
#include "platform/change_events.h"

namespace brimlet::commands::mail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
using error::IpcError;
namespace reading = brimlet::mail::reading;
namespace store = brimlet::mail::storage;

using mime_parser::mail::ascii_ieq;
using mime_parser::mail::trim_ws;


// Fixed-width decimal field; none when it is not all digits.
std::optional<int> field(std::string_view s, std::size_t at, std::size_t width) {
  // Checks the length before reading, so a short text gives none instead of reading past its end.
  // From "2024-03-05", position 5 and width 2 give 3.
  if (at + width > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t k = at; k < at + width; ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// Days since 1970-01-01 for a date written YYYY-MM-DD: "2024-03-05" gives 19787. The field calls
// come first because they prove that ten characters are there, which makes the reads of s[4] and
// s[7] valid.
std::optional<std::int64_t> days_of(std::string_view s) {
  auto y = field(s, 0, 4), m = field(s, 5, 2), d = field(s, 8, 2);
  if (!y || !m || !d || s[4] != '-' || s[7] != '-') return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // Digits alone do not make a date: 2023-02-29 gets this far and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// On success the optional is always filled, and the caller dereferences it on that ground. Text
// that ends in Z, has no time part or comes without a zone passes through unchanged.
std::expected<std::optional<std::string>, std::string> convert_to_utc(reading::CalendarSide& side,
                                                                      std::string_view text,
                                                                      const std::optional<std::string>& tzid) {
  if (text.ends_with('Z') || text.find('T') == std::string_view::npos || !tzid) return std::string(text);
  auto converted = side.zone_to_utc(text, *tzid);
  if (!converted) return std::unexpected(converted.error());
  // A zone the converter has no answer for leaves the text as it was, and the caller then reads
  // that local time as UTC.
  return converted->value_or(std::string(text));
}

// The stored sender is a JSON array of objects, of which the first one's "email" counts. Parsing
// runs with exceptions off, so broken JSON yields a discarded value that fails the array test and
// ends as none.
std::optional<std::string> sender_address(const std::optional<std::string>& from_addr) {
  if (!from_addr) return std::nullopt;
  auto parsed = nlohmann::json::parse(*from_addr, nullptr, false);
  if (!parsed.is_array() || parsed.empty() || !parsed[0].is_object()) return std::nullopt;
  auto it = parsed[0].find("email");
  if (it == parsed[0].end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The numbers go out to the page as invite_type, so an existing one must keep its meaning. -1
// never leaves this file: the caller turns it into "no invitation".
int invite_code(std::string_view label) {
  if (label == "invited") return 0;
  if (label == "cancelled") return 1;
  if (label == "accepted") return 2;
  if (label == "tentative") return 3;
  if (label == "declined") return 4;
  return -1;
}

// The common exit for mail that cannot be shown as an invitation: it logs and returns none, which
// the command answers with null, not with an error.
std::optional<MailInvitation> refusal(const std::string& message_id) {
  logging::warn(kTarget, "[get_mail_invitation] METHOD/PARTSTAT 판정 불가 — 초대로 표시하지 않음: message_id={}",
                message_id);
  return std::nullopt;
}

// For failures of the calendar side itself, in parsing or zone conversion; an attachment that
// merely holds no usable event goes through refusal instead.
IpcError parser_unavailable(const std::string& text) {
  return IpcError::internal_with_detail("error.mail.invite_parse_failed", text);
}

// For the log only. Everything but the first two values reads "Tentative", which is exact because
// from_json lets just three values in.
std::string shown_partstat(std::string_view p) {
  if (p == "ACCEPTED") return "Accepted";
  if (p == "DECLINED") return "Declined";
  return "Tentative";
}

// Answers through the stored event when there is one and otherwise by UID on the server. The mail
// is not touched here; the caller moves it once this has succeeded.
asio::awaitable<std::expected<void, IpcError>> answer_caldav(const InvitationContext& ctx,
                                                             const RespondToMailInvitationRequest& req,
                                                             const reading::ParsedEvent& event) {
  const auto& pool = ctx.organise.pool;
  auto found = co_await ctx.side->find_master_event_id_by_uid(pool, req.account_id, event.uid);
  // A failed lookup is not the same as "not stored": it ends the answer here instead of starting
  // the server search.
  if (!found) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", found.error()));
  if (*found) {
    auto done = co_await ctx.side->respond_partstat_all(pool, ctx.organise.app, req.account_id, **found, req.partstat,
                                                        req.comment);
    if (!done) co_return done;
    logging::info(kTarget, "[respond_to_mail_invitation] 완료(로컬): event_id={} message_id={}", **found,
                  req.message_id);
    co_return std::expected<void, IpcError>{};
  }
  logging::info(kTarget, "[respond_to_mail_invitation] 로컬 미존재 → 서버 검색 fallback: uid={} account_id={}",
                event.uid, req.account_id);
  auto done = co_await ctx.side->respond_partstat_by_uid_remote(pool, ctx.organise.app, req.account_id, event.uid,
                                                                req.partstat, req.comment);
  if (!done) co_return done;
  logging::info(kTarget, "[respond_to_mail_invitation] 완료(서버 검색): uid={} message_id={}", event.uid,
                req.message_id);
  co_return std::expected<void, IpcError>{};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const MailInvitation& i) {
  // An empty optional becomes null, so each key is present in the output whatever the invitation
  // lacks.
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  out = nlohmann::ordered_json::object();
  out["uid"] = i.uid;
  out["method"] = i.method;
  out["invite_type"] = i.invite_type;
  out["title"] = i.title;
  out["dt_start"] = i.dt_start;
  out["dt_end"] = i.dt_end;
  out["all_day"] = i.all_day;
  out["timezone"] = opt(i.timezone);
  out["location"] = opt(i.location);
  out["organizer_email"] = opt(i.organizer_email);
  out["organizer_cn"] = opt(i.organizer_cn);
  out["recurrence"] = opt(i.recurrence);
  out["sequence"] = opt(i.sequence);
  out["enable_response"] = i.enable_response;
  out["my_partstat"] = opt(i.my_partstat);
  out["event_id"] = opt(i.event_id);
}

// Three outcomes: an error when the zone converter fails, none when the text is malformed,
// otherwise milliseconds since 1970 in UTC. For an all-day event "2024-03-05" gives 19787 *
// 86,400,000 = 1,709,596,800,000, and no zone is applied, so the date does not shift.
std::expected<std::optional<std::int64_t>, std::string> ical_datetime_to_epoch_ms(
    reading::CalendarSide& side, std::string_view text, const std::optional<std::string>& tzid, bool all_day) {
  constexpr std::int64_t kDayMs = 86'400'000;
  if (all_day) {
    const auto date = trim_ws(text);
    if (date.size() != 10) return std::optional<std::int64_t>();
    auto days = days_of(date);
    if (!days) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(*days * kDayMs);
  }
  auto utc = convert_to_utc(side, text, tzid);
  if (!utc) return std::unexpected(utc.error());
  std::string_view s = trim_ws(**utc);
  // The converted text may or may not carry the Z; dropping it leaves one 19-character form to
  // check.
  if (s.ends_with('Z')) s.remove_suffix(1);
  // Checks the separators that days_of does not see. This must precede the field reads, because a
  // text such as "2024-03-05 09:30:00" has digits in all the right places but no T.
  if (s.size() != 19 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::optional<std::int64_t>();
  auto days = days_of(s.substr(0, 10));
  auto h = field(s, 11, 2), m = field(s, 14, 2), sec = field(s, 17, 2);
  // Second 60 is let through for leap seconds and lands on the first second of the next minute.
  if (!days || !h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::optional<std::int64_t>();
  // "2024-03-05T09:30:00Z" adds 34,200,000 ms to its day and gives 1,709,631,000,000.
  return std::optional<std::int64_t>(*days * kDayMs + (*h * 3600LL + *m * 60LL + *sec) * 1000LL);
}

// Builds the card by reading the attachment, the message and its account, then classifying the
// event. Three endings must stay apart: an error when a lookup or the calendar side fails, none
// when the mail is no invitation that can be shown, and otherwise the card.
asio::awaitable<std::expected<std::optional<MailInvitation>, IpcError>> get_mail_invitation(
    db::pool::PoolHandle pool, std::string message_id, std::shared_ptr<reading::CalendarSide> side) {
  using Answer = std::expected<std::optional<MailInvitation>, IpcError>;
  logging::debug(kTarget, "[IPC get_mail_invitation] message_id={}", message_id);
  auto ics = co_await store::get_ics_attachment(pool, message_id);
  if (!ics) co_return std::unexpected(IpcError::from_keyed(ics.error()));
  if (!*ics) {
    logging::warn(kTarget, "[get_mail_invitation] ics 첨부 없음 또는 원문 미보유: message_id={}", message_id);
    co_return Answer(std::nullopt);
  }
  // Lossy decoding keeps going over invalid UTF-8, so one bad byte in a title does not cost the
  // whole card.
  const std::string text = mime_parser::utf8::lossy((*ics)->second);
  auto detail = co_await store::get_message_detail(pool, message_id);
  if (!detail) co_return std::unexpected(std::move(detail.error()));
  auto account = co_await account::manager::get_account(pool, detail->message.account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  const auto sender = sender_address(detail->message.from_addr);

  // The method that came with the attachment wins; the calendar text is searched only when there
  // is none.
  std::optional<std::string> method = (*ics)->first;
  if (!method) method = mime_parser::mail::parse_ical_method(text);
  if (!method) co_return Answer(refusal(message_id));
  auto parsed = side->parse_vevent(text);
  // The outer result says whether the parser worked, the inner one whether it found an event. Only
  // the first case is an error.
  if (!parsed) co_return std::unexpected(parser_unavailable(parsed.error()));
  if (!*parsed) co_return Answer(refusal(message_id));
  const auto& event = **parsed;

  std::vector<mime_parser::mail::IcalAttendee> attendees;
  for (const auto& a : event.attendees) attendees.push_back({a.email, a.partstat});
  // A view into the local sender string, which outlives the call that reads it.
  std::optional<std::string_view> sender_view;
  if (sender) sender_view = *sender;
  // The kind depends on the method together with the attendees' states and the sender, so all
  // three go in. A missing label and one without a code both end in refusal.
  const auto label = mime_parser::mail::invite_type_label(*method, &attendees, sender_view);
  const int code = label ? invite_code(*label) : -1;
  if (code < 0) co_return Answer(refusal(message_id));

  auto start = ical_datetime_to_epoch_ms(*side, event.dt_start, event.start_tzid, event.all_day);
  if (!start) co_return std::unexpected(parser_unavailable(start.error()));
  if (!*start) co_return Answer(refusal(message_id));
  // An end that is absent or unreadable leaves the event with no length, ending where it starts;
  // only an unreadable start refuses the card.
  std::int64_t end = **start;
  if (event.dt_end) {
    auto converted = ical_datetime_to_epoch_ms(*side, *event.dt_end, event.start_tzid, event.all_day);
    if (!converted) co_return std::unexpected(parser_unavailable(converted.error()));
    if (*converted) end = **converted;
  }

  MailInvitation card;
  // Answering is enabled only when this account's address, compared without regard to ASCII case,
  // is among the attendees. The first match supplies the current answer.
  for (const auto& a : event.attendees)
    if (ascii_ieq(a.email, account->email)) {
      card.enable_response = true;
      card.my_partstat = a.partstat;
      break;
    }
  auto master = co_await side->find_master_event_id_by_uid(pool, detail->message.account_id, event.uid);
  // The lookup failed: whether the event is stored is not known, and the card is not answered as if it were not.
  if (!master) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", master.error()));

  card.uid = event.uid;
  card.method = *method;
  card.invite_type = code;
  card.title = event.summary.value_or("");
  card.dt_start = **start;
  card.dt_end = end;
  card.all_day = event.all_day;
  card.timezone = event.start_tzid;
  card.location = event.location;
  card.organizer_email = event.organizer_email;
  card.organizer_cn = event.organizer_cn;
  card.recurrence = event.rrule;
  card.sequence = event.sequence;
  // Null when the event is not in the store; a failed lookup has already returned above, so null
  // never hides an error.
  card.event_id = *master;
  co_return Answer(std::move(card));
}

// The first three keys are required: at() throws when one is missing and get() when it is not a
// string. A comment that is absent or null counts as none, while an empty string stays a comment.
void from_json(const nlohmann::json& in, RespondToMailInvitationRequest& out) {
  out.account_id = in.at("account_id").get<std::string>();
  out.message_id = in.at("message_id").get<std::string>();
  out.partstat = in.at("partstat").get<std::string>();
  // Compared exactly, so "accepted" in lower case is refused. The later steps pass the value on
  // without checking it again.
  if (out.partstat != "ACCEPTED" && out.partstat != "DECLINED" && out.partstat != "TENTATIVE")
    json_input::refuse_record("unknown variant `" + out.partstat + "` of partstat");
  auto comment = in.find("comment");
  out.comment = comment == in.end() || comment->is_null() ? std::nullopt
                                                          : std::optional<std::string>(comment->get<std::string>());
}

// Names the single occurrence an invitation is about, or none when it has no recurrence id. Only a
// local date-time with a known zone is converted: "2024-03-05T09:30:00" has the 19 characters
// tested here, while a plain date has 10 and stays as it is.
std::expected<std::optional<std::string>, std::string> occurrence_key(reading::CalendarSide& side,
                                                                      const reading::ParsedEvent& event) {
  if (!event.recurrence_id) return std::optional<std::string>();
  const auto& rid = *event.recurrence_id;
  if (rid.size() != 19 || rid.ends_with('Z') || !event.start_tzid) return std::optional<std::string>(rid);
  auto converted = side.zone_to_utc(rid, *event.start_tzid);
  if (!converted) return std::unexpected(converted.error());
  // Without an answer from the converter, the id is used as written.
  return std::optional<std::string>(converted->value_or(rid));
}

// Looks up the current folder before moving, so a mail that already lies in Trash counts as done.
// A message without a folder, or whose folder is not found, still goes on to the move.
asio::awaitable<std::expected<void, IpcError>> trash_invitation_mail(const OrganiseContext& ctx,
                                                                    std::string message_id) {
  auto message = co_await store::get_message_metadata(ctx.pool, message_id);
  if (!message) co_return std::unexpected(std::move(message.error()));
  if (message->folder_id) {
    auto folder = co_await store::get_folder(ctx.pool, *message->folder_id);
    if (!folder) co_return std::unexpected(IpcError::from_keyed(folder.error()));
    if (*folder && (*folder)->folder_type == "trash") {
      logging::info(kTarget, "[respond_to_mail_invitation] 휴지통의 초대 메일 — 이동 생략: message_id={}", message_id);
      co_return std::expected<void, IpcError>{};
    }
  }
  auto moved = co_await delete_message_internal(ctx, message_id, std::nullopt, false);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  co_return std::expected<void, IpcError>{};
}

// Reads the event from the stored attachment again instead of taking it from the request, then
// answers by one of two routes. Context and request are taken by value, so they live in this
// coroutine's frame while its steps refer to them.
asio::awaitable<std::expected<void, IpcError>> respond_to_mail_invitation(InvitationContext ctx,
                                                                         RespondToMailInvitationRequest req) {
  logging::debug(kTarget, "[IPC respond_to_mail_invitation] account_id={} message_id={} partstat={}",
                 req.account_id, req.message_id, shown_partstat(req.partstat));
  const auto& pool = ctx.organise.pool;
  auto ics = co_await store::get_ics_attachment(pool, req.message_id);
  if (!ics) co_return std::unexpected(IpcError::from_keyed(ics.error()));
  // Showing a card treats a missing attachment or event as "no invitation"; here the user has
  // asked for an answer, so both are errors.
  if (!*ics) co_return std::unexpected(IpcError::not_found("error.mail.invite_ics_missing"));
  auto parsed = ctx.side->parse_vevent(mime_parser::utf8::lossy((*ics)->second));
  if (!parsed) co_return std::unexpected(parser_unavailable(parsed.error()));
  if (!*parsed) co_return std::unexpected(IpcError::internal("error.mail.invite_parse_failed"));
  const auto event = std::move(**parsed);

  // Decides the route: Gmail accounts answer by iCalendar UID, all others through the CalDAV
  // steps.
  auto gmail = co_await account::manager::try_is_gmail_account(pool, req.account_id);
  if (!gmail) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", gmail.error().text()));
  if (*gmail) {
    auto key = occurrence_key(*ctx.side, event);
    // Nothing has been sent at this point, yet a failed zone conversion is reported under the same
    // key as a failed send.
    if (!key) co_return std::unexpected(IpcError::network_with_detail("error.calendar.rsvp_send_failed", key.error()));
    reading::GoogleInviteAnswer answer{req.account_id, event.uid, *key, req.partstat, req.comment};
    // The mail goes to Trash only once Google took the answer.
    reading::FollowUp trash = [&ctx, &req]() { return trash_invitation_mail(ctx.organise, req.message_id); };
    // The follow-up refers to ctx and req in this frame, so it must not run after this call has
    // completed.
    auto answered = co_await ctx.side->respond_by_ical_uid(pool, ctx.organise.app, std::move(answer), std::move(trash));
    if (!answered) co_return answered;
    logging::info(kTarget, "[respond_to_mail_invitation] 완료(Gmail iCalUID): uid={} message_id={}", event.uid,
                  req.message_id);
    co_return std::expected<void, IpcError>{};
  }
  auto answered = co_await answer_caldav(ctx, req, event);
  if (!answered) co_return answered;
  // Reached only after the answer was accepted. A failed move is still returned as the command's
  // error, and calling again sends the answer a second time.
  auto trashed = co_await trash_invitation_mail(ctx.organise, req.message_id);
  if (!trashed) co_return trashed;
  co_return std::expected<void, IpcError>{};
}

}  // namespace brimlet::commands::mail

namespace brimlet::commands {

// Both handlers fetch the calendar side on each call, not at registration, so a side installed
// later is picked up.
void register_mail_invitations(Registry& registry) {
  registry.add_async(
      "get_mail_invitation", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto side = brimlet::mail::reading::installed_calendar_side();
        auto card = co_await mail::get_mail_invitation(call.state->pool, args.string("messageId"), std::move(side));
        if (!card) co_return fail(card.error());
        // No invitation is a normal result: the page gets null and can show the mail as usual.
        if (!*card) co_return nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json out;
        to_json(out, **card);
        co_return out;
      },
      Needs::state);

  registry.add_async(
      "respond_to_mail_invitation", {required("request", ArgType::object).with_keys(records::kInvitationAnswer)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = args.get<mail::RespondToMailInvitationRequest>("request");
        // Returns the refusal of a malformed request before any context is built, so nothing is
        // read or sent for it.
        if (!request) co_return std::unexpected(request.error());
        mail::InvitationContext ctx{mail::OrganiseContext::with_queue(call.state->pool, call.app),
                                    brimlet::mail::reading::installed_calendar_side()};
        // Moves both into the coroutine, which owns them until the answer and the move to Trash
        // are finished.
        auto done = co_await mail::respond_to_mail_invitation(std::move(ctx), std::move(*request));
        if (!done) co_return fail(done.error());
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
