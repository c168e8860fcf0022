// The scheduled-send commands: each refuses any account but the main one before it logs or sends anything, logs
// its call, and runs its call on the schedule-send service; records keep the service's snake_case keys.
#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/compose/request_arg.h"
#include "commands/instant_arg.h"
#include "commands/record_arg.h"
#include "commands/records/mail.h"
#include "data_root/data_root.h"
#include "logging/log.h"
#include "mail/scheduled_send/counts.h"
#include "mail/scheduled_send/detail.h"
#include "mail/scheduled_send/envelope.h"
#include "mail/scheduled_send/log_target.h"
#include "mail/scheduled_send/service.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"

namespace brimlet::commands {
namespace {

namespace ss = brimlet::mail::scheduled_send;
using ss::kLogTarget;

// Registers the scheduled-send commands, whose bodies share one path: read and check the
// arguments, pass the account gate, log, call the service, and turn the result into JSON. Argument
// faults are answered before the gate, so a malformed call is refused the same way for any
// account. Each service call gets a context built here from the state's pool, the app handle and
// the shared HTTP client. Both this helper and the gate dereference call.state without a check, so
// each body has to be registered with Needs::state. Failures come back as unexpected values, and
// no step after a failed one runs.
ss::service::ServiceContext service_context(const CallContext& call) {
  return ss::service::ServiceContext{call.state->pool, call.app, platform::http::ZephHttpClient::shared(),
                                     platform::http::schedule_send_base()};
}

// The mail id goes into the request path; an empty one names no mail.
std::expected<std::string, CommandError> email_id_arg(const Args& args) {
  // Bodies that take emailId call this first, so an empty id is refused before the account gate
  // touches the pool and before the service is asked. The error carries the command name from
  // args, so one helper serves several commands.
  auto id = args.string("emailId");
  if (id.empty()) return std::unexpected(invalid_arg(args.command(), "emailId", "missing value"));
  return id;
}

// Turns raw bytes into a JSON array of numbers from 0 to 255, one per byte, since mail bytes need
// not be valid UTF-8 and a JSON string could not hold them as they are.
nlohmann::ordered_json byte_array(const std::string& bytes) {
  // Starting from an explicit array matters twice: get_ref to array_t throws on a null value, and
  // empty input has to give [] rather than null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(bytes.size());
  // Reading through unsigned char keeps bytes above 127 positive. Byte 0xE9 gives 233; as a signed
  // char it would be -23 and the cast to unsigned would give 4294967273.
  for (unsigned char c : bytes) out.push_back(static_cast<unsigned>(c));
  return out;
}

// The account gate. A failure of ensure_main is wrapped as an IPC command error, which the bodies
// hand back unchanged. Both parameters are references, so the caller must keep them alive until
// the await ends; the bodies do so by holding call and account_id in their own coroutine frames.
asio::awaitable<std::expected<void, CommandError>> main_only(const CallContext& call, const std::string& account_id) {
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account_id);
  if (!main) co_return std::unexpected(CommandError::ipc(main.error()));
  co_return std::expected<void, CommandError>{};
}

}  // namespace

// Runs once per registry, because a second registration of the same name is a programming error.
// The bodies capture nothing: all they use comes in through call and args, which are taken by
// value and so live in the coroutine frame across each co_await.
void register_scheduled_send(Registry& registry) {
  // These Param values are shared by the registrations below, so a change to one of them changes
  // the accepted arguments of each command that lists it.
  const Param account = required("accountId", ArgType::string);
  const Param email = required("emailId", ArgType::string);
  // A scheduled send lies ahead: the example's instant is years away.
  const Param scheduled_time =
      required("scheduledTime", ArgType::string).with_note("an RFC 3339 instant").with_example(R"("2030-03-01T09:00:00Z")");

  // The caller supplies the finished mail inside the input record, in contrast to the draft
  // variant below, which takes a compose request.
  registry.add_async(
      "create_scheduled_email", {account, required("input", ArgType::object).with_keys(records::kCreateScheduled)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto input = record_arg<ss::models::CreateScheduledEmailInput>(call, args, "input", ss::models::read_create_input);
        if (!input) co_return std::unexpected(std::move(input.error()));
        // The name given to the check is the record's snake_case key, since the time sits inside
        // input. Commands that take the time as a direct argument pass scheduledTime instead.
        if (auto refused = refuse_instant("scheduled_time", input->scheduled_time, InstantForms::instant))
          co_return fail(*refused);
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        // Only the size of the mail is logged, not its content. The line has to stay ahead of the
        // service call, which moves *input away.
        logging::info(kLogTarget, "[CMD] create_scheduled_email account={} eml_size={}B", account_id,
                      input->eml_bytes.size());
        auto created = co_await ss::service::create_scheduled_email_remote(service_context(call), account_id,
                                                                          std::move(*input));
        if (!created) co_return fail(created.error());
        co_return ss::models::scheduled_email_json(*created);
      },
      Needs::state);

  // Takes a compose request and gathers the remaining arguments into one DraftSchedule, which goes
  // to the service together with the request.
  registry.add_async(
      "create_scheduled_email_from_draft",
      {account, required("req", ArgType::object).with_keys(records::kCompose), scheduled_time,
       optional("sendMode", ArgType::string), optional("secureOptions", ArgType::object).with_keys(records::kSecureOptions),
       optional("snippet", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto request = compose::compose_request_arg(call, args, "req");
        if (!request) co_return std::unexpected(std::move(request.error()));
        ss::service::DraftSchedule schedule;
        schedule.scheduled_time = args.string("scheduledTime");
        // The time is checked as soon as it is read, so a bad instant is reported before
        // secureOptions is looked at.
        if (auto refused = refuse_instant("scheduledTime", schedule.scheduled_time, InstantForms::instant))
          co_return fail(*refused);
        schedule.send_mode = args.opt_string("sendMode");
        // With a null value the block is skipped and schedule.secure_options stays as it was
        // default-constructed. A value that is present but unreadable fails the whole call instead
        // of being dropped, so a mail is not scheduled without the options the caller asked for.
        if (!args.value("secureOptions").is_null()) {
          auto options = record_arg<brimlet::mail::secure_mail::models::SecureMailOptions>(
              call, args, "secureOptions", brimlet::mail::secure_mail::models::read_secure_mail_options);
          if (!options) co_return std::unexpected(std::move(options.error()));
          // The expiry is optional and is checked with the instant_or_date forms, while the send
          // time is held to the instant form. The check reads options->expires_at, so it comes
          // before the options are moved into the schedule.
          auto refused = refuse_optional_instant("expires_at", options->expires_at, InstantForms::instant_or_date);
          if (refused)
            co_return fail(*refused);
          schedule.secure_options = std::move(*options);
        }
        schedule.snippet = args.opt_string("snippet");
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        // Reads scheduled_time and send_mode out of schedule, so it must run before the call below
        // moves schedule into the service.
        logging::info(kLogTarget, "[CMD] create_scheduled_email_from_draft account={} scheduled_time={} send_mode={}",
                      account_id, schedule.scheduled_time, ss::service::debug_optional(schedule.send_mode));
        auto created = co_await ss::service::create_scheduled_email_from_draft(
            service_context(call), account_id, std::move(*request), std::move(schedule));
        if (!created) co_return fail(created.error());
        co_return ss::models::scheduled_email_json(*created);
      },
      Needs::state);

  // The id is checked before the input record is read, so a call with both faults is answered with
  // the one about emailId.
  registry.add_async(
      "update_scheduled_email", {email, required("input", ArgType::object).with_keys(records::kUpdateScheduled), account},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto id = email_id_arg(args);
        if (!id) co_return std::unexpected(std::move(id.error()));
        auto input = record_arg<ss::models::UpdateScheduledEmailInput>(call, args, "input", ss::models::read_update_input);
        if (!input) co_return std::unexpected(std::move(input.error()));
        // An update may leave the time out, hence the optional form of the check; a time that is
        // given must pass the same instant form as on creation.
        if (auto refused = refuse_optional_instant("scheduled_time", input->scheduled_time, InstantForms::instant))
          co_return fail(*refused);
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(kLogTarget, "[CMD] update_scheduled_email account={} id={}", account_id, *id);
        auto updated = co_await ss::service::update_scheduled_email_remote(service_context(call), account_id, *id,
                                                                          std::move(*input));
        if (!updated) co_return fail(updated.error());
        co_return ss::models::scheduled_email_json(*updated);
      },
      Needs::state);

  // Besides the id, the caller has to send the scheduled time, which is checked like that of a new
  // send and handed on to the service.
  registry.add_async(
      "cancel_scheduled_email", {email, scheduled_time, account},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto id = email_id_arg(args);
        if (!id) co_return std::unexpected(std::move(id.error()));
        auto when = args.string("scheduledTime");
        if (auto refused = refuse_instant("scheduledTime", when, InstantForms::instant)) co_return fail(*refused);
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(kLogTarget, "[CMD] cancel_scheduled_email account={} id={} scheduled_time={}", account_id, *id,
                      when);
        // The time is moved here, after its last use in the log line; the id is passed as an
        // lvalue.
        auto cancelled = co_await ss::service::cancel_scheduled_email_remote(service_context(call), account_id, *id,
                                                                            std::move(when));
        if (!cancelled) co_return fail(cancelled.error());
        co_return ss::models::scheduled_email_json(*cancelled);
      },
      Needs::state);

  // The params object itself is required, and read_list_params decides what it may hold. A record
  // that can't be read ends the call before the account gate.
  registry.add_async(
      "list_scheduled_emails", {account, required("params", ArgType::object).with_keys(records::kScheduledList)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto params = record_arg<ss::models::ListParams>(call, args, "params", ss::models::read_list_params);
        if (!params) co_return std::unexpected(std::move(params.error()));
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(kLogTarget, "[CMD] list_scheduled_emails account={}", account_id);
        auto list = co_await ss::service::list_scheduled_emails(service_context(call), account_id, std::move(*params));
        if (!list) co_return fail(list.error());
        co_return ss::models::scheduled_emails_json(*list);
      },
      Needs::state);

  registry.add_async(
      "search_scheduled_emails", {account, required("params", ArgType::object).with_keys(records::kScheduledSearch)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto params = record_arg<ss::models::SearchParams>(call, args, "params", ss::models::read_search_params);
        if (!params) co_return std::unexpected(std::move(params.error()));
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        // The query is logged from params before the service call moves the record away. Reversing
        // the two would log a moved-from value.
        logging::info(kLogTarget, "[CMD] search_scheduled_emails account={} query={}", account_id,
                      ss::service::debug_optional(params->query));
        auto list = co_await ss::service::search_scheduled_emails(service_context(call), account_id, std::move(*params));
        if (!list) co_return fail(list.error());
        co_return ss::models::scheduled_emails_json(*list);
      },
      Needs::state);

  // Answers with the service's single record for the id, in the same JSON form that the create,
  // update and cancel commands return.
  registry.add_async(
      "get_scheduled_email", {account, email},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto id = email_id_arg(args);
        if (!id) co_return std::unexpected(std::move(id.error()));
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(kLogTarget, "[CMD] get_scheduled_email account={} id={}", account_id, *id);
        auto record = co_await ss::service::get_scheduled_email(service_context(call), account_id, *id);
        if (!record) co_return fail(record.error());
        co_return ss::models::scheduled_email_json(*record);
      },
      Needs::state);

  // Built on the download: it fetches the whole mail, takes it apart locally with detail_from_eml,
  // and answers with the parts instead of the bytes.
  registry.add_async(
      "get_scheduled_email_detail", {account, email},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto id = email_id_arg(args);
        if (!id) co_return std::unexpected(std::move(id.error()));
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(kLogTarget, "[CMD] get_scheduled_email_detail account={} id={}", account_id, *id);
        // No chunk size is given here, as this command has no such argument; the download command
        // passes on the caller's value.
        auto eml = co_await ss::service::download_scheduled_email_eml(service_context(call), account_id, *id,
                                                                     std::nullopt);
        if (!eml) co_return fail(eml.error());
        auto detail = ss::service::detail_from_eml(*eml);
        // Logs sizes and counts only. A missing body and an empty one both show as 0, so the line
        // can't tell them apart.
        logging::info(kLogTarget, "[SCHEDULED_SEND] detail 파싱 account={} id={} html={} text={} attachments={} inline={}",
                      account_id, *id, detail.body_html ? detail.body_html->size() : 0,
                      detail.body_text ? detail.body_text->size() : 0, detail.attachments.size(),
                      detail.inline_images.size());
        co_return ss::service::detail_json(detail);
      },
      Needs::state);

  registry.add_async(
      "download_scheduled_email_eml", {email, optional("chunkSize", ArgType::unsigned_integer), account},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto id = email_id_arg(args);
        if (!id) co_return std::unexpected(std::move(id.error()));
        // An absent chunkSize stays an empty optional and reaches the service as such; no default
        // is filled in here.
        auto chunk = args.opt_unsigned_integer("chunkSize");
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(kLogTarget, "[CMD] download_scheduled_email_eml account={} id={}", account_id, *id);
        auto eml = co_await ss::service::download_scheduled_email_eml(service_context(call), account_id, *id, chunk);
        if (!eml) co_return fail(eml.error());
        // The answer is a JSON array of byte values, so a three-byte mail "Hi!" comes back as
        // [72,105,33].
        co_return byte_array(*eml);
      },
      Needs::state);

  registry.add_async(
      "save_scheduled_email_attachment", {email, required("ordinal", ArgType::unsigned_integer), account},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto id = email_id_arg(args);
        if (!id) co_return std::unexpected(std::move(id.error()));
        const auto ordinal = args.unsigned_integer("ordinal");
        // The range is checked on the wide value, before the cast to 32 bits. Without it,
        // 4294967296 would wrap to 0 and save a different attachment than the one asked for.
        if (ordinal > std::numeric_limits<std::uint32_t>::max())
          co_return std::unexpected(invalid_arg(args.command(), "ordinal", "out of range for u32"));
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(kLogTarget, "[CMD] save_scheduled_email_attachment account={} id={} ordinal={}", account_id, *id,
                      ordinal);
        // The cast can't lose anything after the range check above. The data root is read for each
        // call and handed to the service, and the path it returns is the command's answer.
        auto path = co_await ss::service::save_scheduled_email_attachment(
            service_context(call), account_id, *id, static_cast<std::uint32_t>(ordinal), data_root::get());
        if (!path) co_return fail(path.error());
        co_return nlohmann::ordered_json(path->string());
      },
      Needs::state);

  registry.add_async(
      "delete_scheduled_email", {email, account},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto id = email_id_arg(args);
        if (!id) co_return std::unexpected(std::move(id.error()));
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::info(kLogTarget, "[CMD] delete_scheduled_email account={} id={}", account_id, *id);
        auto deleted = co_await ss::service::delete_scheduled_email_remote(service_context(call), account_id, *id);
        if (!deleted) co_return fail(deleted.error());
        // There is no record left to return, so success is an explicit JSON null.
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);

  // The caller may send the etag it holds; without one the optional stays empty and is passed on
  // that way.
  registry.add_async(
      "get_scheduled_email_status_counts", {account, optional("etag", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto etag = args.opt_string("etag");
        auto account_id = args.string("accountId");
        auto gate = co_await main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        // Logged at debug level, unlike the other commands here, which log at info. It reads etag
        // before the call below moves it.
        logging::debug(kLogTarget, "[CMD] get_scheduled_email_status_counts account={} etag={}", account_id,
                       ss::service::debug_optional(etag));
        auto counts = co_await ss::service::get_status_counts(service_context(call), account_id, std::move(etag));
        if (!counts) co_return fail(counts.error());
        co_return ss::service::status_counts_json(*counts);
      },
      Needs::state);
}

}  // namespace brimlet::commands
