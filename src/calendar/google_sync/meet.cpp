/*
 * Turns the 'enable' or 'disable' intent stored in an event row into the conferenceData of a push
 * body, and cleans the intent up when it cannot be carried out. prepare_conference runs before the
 * request and returns a plan holding the intent as read. The pusher keeps that plan and hands it
 * back afterwards, either to settle the conference or, through drop_rejected_conference, to judge
 * a refusal. Each withdrawal goes through reject_conference_intent, which stores a failure record
 * in place of the intent.
 */
#include "calendar/google_sync/meet.h"

#include <nlohmann/json.hpp>

#include "ascii/ascii.h"
#include "calendar/conference.h"
#include "calendar/storage/side_columns.h"
#include "gmail/calendar/map.h"
#include "logging/log.h"

namespace brimlet::calendar::google_sync {
namespace {

constexpr const char* kMeetTarget = "brimlet::calendar::google_sync";
// These two keys are returned as the error text itself, and meet_checks.cpp returns the same
// spellings, so a change has to be made in both places.
constexpr const char* kOrganizerRequired = "error.calendar.google_meet_organizer_required";
constexpr const char* kMeetUnsupported = "error.calendar.google_meet_unsupported";

// The result is a view into the argument and lives no longer than the text behind it. Text made
// only of blanks gives an empty view.
std::string_view trimmed_view(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool meet_text_equal_ignoring_case(std::string_view a, std::string_view b) { return ascii::ieq(a, b); }

// The intent and updated_at come from one SELECT, so the intent is known to belong to the version
// of the row that is compared.
struct ConferenceRow {
  std::optional<std::string> action, request_id;
  std::string updated_at;
};

// Has the shape of a conference whose create request failed, so it can be stored by the same
// acknowledge_conference call that stores Google's real answer.
std::string failure_record() {
  return R"({"conferenceSolution":{"key":{"type":"hangoutsMeet"}},"createRequest":{"status":{"statusCode":"failure"}}})";
}

// Withdraws the intent, then fails the push with `reason` (or with the withdrawal's own error).
asio::awaitable<GResult<ConferencePlan>> withdraw_and_fail(db::pool::PoolHandle pool, const models::Event& row,
                                                           const ConferencePlan& plan, std::string reason) {
  auto withdrawn = co_await reject_conference_intent(pool, row, plan);
  if (!withdrawn) co_return std::unexpected(std::move(withdrawn.error()));
  co_return std::unexpected(gmail::GmailError::local(std::move(reason)));
}

}  // namespace

std::optional<std::string> organizer_address(const std::optional<std::string>& organizer) {
  if (!organizer) return std::nullopt;
  std::string_view text = trimmed_view(*organizer);
  if (text.size() >= 7 && meet_text_equal_ignoring_case(text.substr(0, 7), "mailto:")) text = trimmed_view(text.substr(7));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// An unknown organiser gives false, so callers that want to allow that case must test for it
// first. The address is never empty here, so an empty account e-mail cannot match by accident.
bool known_meet_organizer(const std::optional<std::string>& organizer, std::string_view account_email,
                          std::string_view google_calendar_id) {
  const auto address = organizer_address(organizer);
  if (!address) return false;
  return meet_text_equal_ignoring_case(*address, trimmed_view(account_email)) ||
         meet_text_equal_ignoring_case(*address, google_calendar_id);
}

asio::awaitable<GResult<void>> reject_conference_intent(db::pool::PoolHandle pool, const models::Event& row,
                                                        const ConferencePlan& plan) {
  auto done = co_await storage::acknowledge_conference(pool, row, failure_record(), plan.action, plan.request_id);
  if (!done) co_return std::unexpected(gmail::GmailError::local(done.error()));
  co_return GResult<void>{};
}

// The cheap local checks come first, then the server copy, then the calendar's ability. Every
// success returns the plan, even when `body` was left alone, so the caller must look at the body
// to know whether a meeting is being requested.
asio::awaitable<GResult<ConferencePlan>> prepare_conference(db::pool::PoolHandle pool,
                                                            const GoogleCalendarClient& client,
                                                            std::string google_calendar_id,
                                                            std::optional<std::string> google_event_id,
                                                            std::string account_email, const models::Event& row,
                                                            nlohmann::json& body) {
  auto read_row = [&](db::Connection& c) -> db::DbResult<std::optional<ConferenceRow>> {
    auto stmt = c.prepare("SELECT conference_action, conference_request_id, updated_at FROM events WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(row.id);
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<ConferenceRow>{};
    return std::optional<ConferenceRow>{
        ConferenceRow{stmt->column_optional_text(0), stmt->column_optional_text(1), stmt->column_text(2)}};
  };
  auto current = co_await on_connection(pool, read_row);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!*current) co_return std::unexpected(gmail::GmailError::local("event row " + row.id + " no longer exists"));
  // Whatever the user changed after the pass read the row goes with the next pass, not half with this one.
  if ((*current)->updated_at != row.updated_at) {
    co_return std::unexpected(gmail::GmailError::local("event changed during push snapshot"));
  }
  ConferencePlan plan{(*current)->action, (*current)->request_id};
  // An empty action differs from both words, so a row without an intent leaves here before any
  // request to Google is made.
  if (plan.action != "enable" && plan.action != "disable") co_return plan;

  std::optional<gmail::calendar::models::GEvent> server_copy;
  // An event that has no Google id yet has no server copy to compare, so the organiser check is
  // skipped and an 'enable' goes on to the calendar check.
  if (google_event_id && !google_event_id->empty()) {
    auto copy = co_await client.get_event(google_calendar_id, *google_event_id);
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    const std::optional<std::string> organizer =
        copy->organizer ? copy->organizer->email : std::optional<std::string>{};
    if (!known_meet_organizer(organizer, account_email, google_calendar_id)) {
      logging::warn(kMeetTarget, "[gcal/meet] event {}: organised by someone else; the Meet change is withdrawn",
                    *google_event_id);
      auto failed = co_await withdraw_and_fail(pool, row, plan, kOrganizerRequired);
      co_return failed;
    }
    server_copy = std::move(*copy);
  }
  if (plan.action == "disable") {
    // The explicit null matters: a patch leaves fields it does not mention as they are, so
    // omitting the key would keep the conference.
    body["conferenceData"] = nullptr;
    co_return plan;
  }
  // If Google already has a conference that did not fail, no create request is added and the plan
  // is returned for the existing one to be settled. A failed conference falls through and is
  // requested anew.
  if (server_copy) {
    const auto existing = models::calendar_conference(gmail::calendar::map::conference_json(*server_copy), std::nullopt);
    if (existing && existing->status != "failure") co_return plan;
  }
  auto read_support = [&](db::Connection& c) -> db::DbResult<std::optional<bool>> {
    auto stmt = c.prepare("SELECT supports_google_meet != 0 FROM calendars WHERE id = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(row.calendar_id);
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<bool>{};
    return std::optional<bool>{stmt->column_int(0) != 0};
  };
  auto supported = co_await on_connection(pool, read_support);
  if (!supported) co_return std::unexpected(std::move(supported.error()));
  // There are three layers here: the expected holds a read error, the optional is empty when the
  // calendar row is missing, and the bool is the answer. Only a plain "no" withdraws the intent;
  // the other two fail the push and keep it.
  if (!*supported) co_return std::unexpected(gmail::GmailError::local("calendar " + row.calendar_id + " not found"));
  if (!**supported) {
    logging::warn(kMeetTarget, "[gcal/meet] event {}: the calendar cannot create Meet conferences; withdrawn", row.uid);
    auto failed = co_await withdraw_and_fail(pool, row, plan, kMeetUnsupported);
    co_return failed;
  }
  // The id comes from the row and is not made up here, so a repeated push sends the same one and
  // Google can recognise the request instead of creating a second meeting.
  if (!plan.request_id || plan.request_id->empty()) {
    co_return std::unexpected(gmail::GmailError::local("missing conference request ID"));
  }
  // The nested pairs become
  // {"createRequest":{"conferenceSolutionKey":{"type":"hangoutsMeet"},"requestId":...}}. The
  // ordered type is a different one from that of `body`, hence the way through text.
  nlohmann::ordered_json create = {
      {"createRequest", {{"conferenceSolutionKey", {{"type", "hangoutsMeet"}}}, {"requestId", *plan.request_id}}}};
  body["conferenceData"] = nlohmann::json::parse(create.dump());
  co_return plan;
}

asio::awaitable<gmail::GmailError> drop_rejected_conference(gmail::GmailError error, const models::Event& row,
                                                            db::pool::PoolHandle pool, const ConferencePlan& plan,
                                                            bool body_had_create_request) {
  if (plan.action != "enable" || !body_had_create_request) co_return error;
  // Only an HTTP 400 or 403 can count as a refusal of the meeting; a 404, a 500 or a local error
  // is handed back with the intent untouched.
  if (error.kind() != gmail::GmailError::Kind::http || (error.status() != 400 && error.status() != 403)) co_return error;
  const std::string& text = error.message();
  // The lowered copy serves only the broad search for "conference", so "Invalid Conference type"
  // is found too. The exclusions below use the original text and are case-sensitive; they are
  // needed because "conferenceDataVersion" itself contains the word.
  const std::string lower = ascii::lower(text);
  if (lower.find("conference") == std::string::npos) co_return error;
  // A rate limit or a complaint about the request's version is not a refusal of the meeting: the intent stays.
  if (text.find("conferenceDataVersion") != std::string::npos || text.find("rateLimit") != std::string::npos) {
    co_return error;
  }
  logging::warn(kMeetTarget, "[gcal/meet] event {}: Google refused to create the Meet conference ({}); the intent is "
                             "cleaned up so that the event is retried without a meeting",
                row.url.value_or(row.uid), error.display());
  // A failed withdrawal is only logged, so the caller still gets Google's error and not the
  // storage one.
  auto withdrawn = co_await reject_conference_intent(pool, row, plan);
  if (!withdrawn) {
    logging::warn(kMeetTarget, "[gcal/meet] event {}: withdrawing the Meet intent failed: {}", row.url.value_or(row.uid),
                  withdrawn.error().display());
  }
  co_return error;
}

}  // namespace brimlet::calendar::google_sync
