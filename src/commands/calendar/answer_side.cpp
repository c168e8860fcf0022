/*
 * Decorates a calendar side: parsing, zone conversion and the master event lookup are forwarded to
 * the wrapped object, while the three answer calls are carried out by other calendar functions. An
 * answer arrives with its participation status as a word, which is turned into the typed value
 * before the pool or any server is used. The object holds no state beyond the shared pointer to
 * the wrapped side, and callers get it from the factory at the end as the plain interface type.
 */
#include "commands/calendar/answer_side.h"

#include "caldav/ical/partstat.h"
#include "calendar/google_rsvp/by_ical_uid.h"
#include "commands/calendar/answer_by_uid.h"
#include "commands/calendar/attendee_response.h"
#include "commands/calendar/gmail_answer.h"

namespace brimlet::commands::calendar {
namespace {

namespace reading = ::brimlet::mail::reading;

class AnswerSide final : public reading::CalendarSide {
 public:
  explicit AnswerSide(std::shared_ptr<reading::CalendarSide> inner) : inner_(std::move(inner)) {}

  std::expected<std::optional<reading::ParsedEvent>, std::string> parse_vevent(std::string_view text) override {
    return inner_->parse_vevent(text);
  }
  std::expected<std::optional<std::string>, std::string> zone_to_utc(std::string_view local,
                                                                    std::string_view tzid) override {
    return inner_->zone_to_utc(local, tzid);
  }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> find_master_event_id_by_uid(
      db::pool::PoolHandle pool, std::string account_id, std::string uid) override {
    auto found = co_await inner_->find_master_event_id_by_uid(std::move(pool), std::move(account_id), std::move(uid));
    co_return found;
  }
  asio::awaitable<std::expected<void, error::IpcError>> respond_partstat_all(
      db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id, std::string event_id,
      std::string partstat, std::optional<std::string> comment) override {
    // An unknown word ends the call as a validation error carrying the parser's message, so no
    // database or server work starts for it.
    auto value = caldav::ical::partstat_from_word(partstat);
    if (!value) co_return std::unexpected(error::IpcError::validation_with_detail("error.calendar.invalid_partstat", value.error()));
    // The qualifier matters: inside the class the bare name finds this member, not the free
    // function in the namespace.
    auto answered = co_await calendar::respond_partstat_all(std::move(pool), std::move(app), std::move(account_id),
                                                            std::move(event_id), *value, std::move(comment));
    // Only the error crosses over; whatever the free function yields on success is dropped, since
    // this interface reports nothing but success.
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return std::expected<void, error::IpcError>{};
  }
  asio::awaitable<std::expected<void, error::IpcError>> respond_partstat_by_uid_remote(
      db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id, std::string uid,
      std::string partstat, std::optional<std::string> comment) override {
    auto value = caldav::ical::partstat_from_word(partstat);
    if (!value) co_return std::unexpected(error::IpcError::validation_with_detail("error.calendar.invalid_partstat", value.error()));
    auto done = co_await calendar::respond_partstat_by_uid_remote(std::move(pool), std::move(app), std::move(account_id),
                                                                  std::move(uid), *value, std::move(comment));
    co_return done;
  }
  asio::awaitable<std::expected<void, error::IpcError>> respond_by_ical_uid(db::pool::PoolHandle pool,
                                                                        std::optional<platform::AppHandle> app,
                                                                        reading::GoogleInviteAnswer answer,
                                                                        reading::FollowUp follow_up) override {
    namespace google_rsvp = ::brimlet::calendar::google_rsvp;
    auto value = caldav::ical::partstat_from_word(answer.partstat);
    if (!value) co_return std::unexpected(error::IpcError::validation_with_detail("error.calendar.invalid_partstat", value.error()));
    // The pool, the app handle and the account id are passed here without std::move because the
    // lines below still read them.
    google_rsvp::ClientSource source{pool, answer.account_id, app};
    auto callbacks = gmail_rsvp_callbacks(pool, app, answer.account_id);
    // The account id also stays unmoved in this call, while the fields no later line reads are
    // moved out of the answer. The coroutine takes the answer by value, so emptying it does not
    // touch an object of the caller's.
    auto done = co_await google_rsvp::respond_by_ical_uid(pool, std::move(source), std::move(callbacks),
                                                          answer.account_id, std::move(answer.uid),
                                                          std::move(answer.recurrence_id), *value,
                                                          std::move(answer.comment), std::move(follow_up));
    co_return done;
  }

 private:
  std::shared_ptr<reading::CalendarSide> inner_;
};

}  // namespace

std::shared_ptr<::brimlet::mail::reading::CalendarSide> answer_side(
    std::shared_ptr<::brimlet::mail::reading::CalendarSide> inner) {
  return std::make_shared<AnswerSide>(std::move(inner));
}

}  // namespace brimlet::commands::calendar
