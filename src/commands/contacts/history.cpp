// The contact screen's mail history: the messages exchanged with the contact and their attachments, a page at a
// time by a (date, id) cursor, from the local mail store only.
#include <nlohmann/json.hpp>

#include <chrono>

#include "app/app_state.h"
#include "commands/contacts/history.h"
#include "commands/contacts/mail_request.h"
#include "commands/record_arg.h"
#include "commands/records/contacts.h"
#include "error/ipc_error.h"
#include "logging/log.h"
#include "mail/contact_history/contact_history.h"

namespace brimlet::commands::contacts {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contact_history";
namespace ch = brimlet::mail::contact_history;
using Json = nlohmann::ordered_json;

// Keeps a missing value apart from an empty one: no value becomes null, while an empty string
// stays "". The key is thus present in each record either way.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Uses the steady clock, so a change of the system time cannot distort the figure. The cast drops
// fractions: 1.9 ms is logged as 1.
long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Registers two commands that take the same request record and go the same way: parse, query the
// pool, turn rows into JSON, log counts and time. Both declare that they need the application
// state, since they reach the pool through it.
void register_contact_history(Registry& registry) {
  registry.add_async(
      "list_contact_messages", {required("request", ArgType::any).with_keys(records::kContactMail)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const auto start = std::chrono::steady_clock::now();
        auto request = record_arg<ch::ContactMailRequest>(call, args, "request", read_contact_mail_request);
        if (!request) co_return std::unexpected(request.error());
        // Taken before the request is moved into the query; afterwards its contents can no longer
        // be relied on for the log line.
        const std::size_t asked = request->emails.size();
        const bool cursor = request->before_id.has_value();
        auto rows = co_await ch::list_contact_messages(call.state->pool, std::move(*request));
        if (!rows) co_return fail(error::IpcError::database_with_detail("error.database.query_failed", rows.error().text()));
        // Started as an array explicitly, so that a contact without messages is answered with []
        // and not with null.
        auto out = Json::array();
        for (const auto& r : *rows) {
          out.push_back(Json{{"message_id", r.message_id}, {"account_id", r.account_id}, {"thread_id", r.thread_id},
                             {"subject", opt_json(r.subject)}, {"from_addr", opt_json(r.from_addr)},
                             {"from_name", opt_json(r.from_name)}, {"to_addr", opt_json(r.to_addr)},
                             {"cc_addr", opt_json(r.cc_addr)}, {"date", opt_json(r.date)},
                             {"preview", opt_json(r.preview)}, {"is_read", r.is_read},
                             {"has_attachments", r.has_attachments}, {"has_inline_only", r.has_inline_only}});
        }
        logging::debug(kTarget, "[IPC list_contact_messages] emails={} cursor={} rows={} elapsed={}ms", asked, cursor,
                       out.size(), elapsed_ms(start));
        co_return out;
      },
      Needs::state);

  // Unlike the message list, which answers with a bare array, this one answers with an object,
  // because the ids of pending messages travel beside the rows.
  registry.add_async(
      "list_contact_attachments", {required("request", ArgType::any).with_keys(records::kContactMail)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const auto start = std::chrono::steady_clock::now();
        auto request = record_arg<ch::ContactMailRequest>(call, args, "request", read_contact_mail_request);
        if (!request) co_return std::unexpected(request.error());
        const std::size_t asked = request->emails.size();
        const bool cursor = request->before_id.has_value();
        auto page = co_await ch::list_contact_attachments(call.state->pool, std::move(*request));
        // A database failure is reported as an error and not as an empty page, so a client can
        // tell it from a contact without attachments.
        if (!page) co_return fail(error::IpcError::database_with_detail("error.database.query_failed", page.error().text()));
        auto rows = Json::array();
        for (const auto& r : page->rows) {
          // An unknown size is sent as null, while a known size of 0 stays 0.
          rows.push_back(Json{{"attachment_id", r.attachment_id}, {"message_id", r.message_id},
                              {"account_id", r.account_id}, {"filename", opt_json(r.filename)},
                              {"mime_type", opt_json(r.mime_type)},
                              {"size", r.size ? Json(*r.size) : Json(nullptr)}, {"subject", opt_json(r.subject)},
                              {"date", opt_json(r.date)}, {"from_name", opt_json(r.from_name)},
                              {"from_addr", opt_json(r.from_addr)}});
        }
        // Must stay ahead of the return, which moves the rows away; counted later, they could no
        // longer be relied on.
        logging::debug(kTarget, "[IPC list_contact_attachments] emails={} cursor={} rows={} pending={} elapsed={}ms", asked,
                       cursor, rows.size(), page->pending_message_ids.size(), elapsed_ms(start));
        co_return Json{{"rows", std::move(rows)}, {"pending_message_ids", page->pending_message_ids}};
      },
      Needs::state);
}

}  // namespace brimlet::commands::contacts
