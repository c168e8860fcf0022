// Reading records: the list with its filters, the body search, and one mail's record.
#include <fmt/format.h>

#include "logging/log.h"
#include "mail/scheduled_send/envelope.h"
#include "mail/scheduled_send/frame.h"
#include "mail/scheduled_send/log_target.h"
#include "mail/scheduled_send/paths.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"

namespace brimlet::mail::scheduled_send::service {
namespace {

// `one`: the URL names one scheduled mail, and the service's 404 says it is gone (sent, cancelled or never there):
// the page's unknown id, not a failed request.
template <typename T>
asio::awaitable<Result<T>> get_record(const ServiceContext& ctx, const std::string& account_id, std::string url,
                                      std::string label, std::size_t limit, PayloadReader<T> read, bool one = false) {
  // Without a token the call ends here and no request is made.
  auto auth = co_await authorize(ctx, account_id);
  if (!auth) co_return std::unexpected(std::move(auth.error()));
  // The URL is logged now because it is moved into the request below.
  logging::debug(kLogTarget, "[SCHEDULED_SEND] {} URL: {}", label, url);
  auto options = get_options();
  // This works together with the status check after the request: the client has to hand a 404 back
  // as an answer for that check to see it. List and search leave it out, so a 404 there gets no
  // special meaning.
  if (one) options.passthrough_statuses.push_back(404);
  auto answer = co_await ctx.client->get_authed_with_refresh(std::move(url), account_id, std::move(auth->token),
                                                             std::move(options), std::move(auth->refresh));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // This must stay ahead of the parsing, which would otherwise try to read the 404's body as an
  // envelope and report the wrong error.
  if (one && answer->status() == 404) co_return std::unexpected(error::IpcError::not_found("error.mail.scheduled_not_found"));
  auto envelope = co_await parse_envelope_with_body_log<T>(std::move(*answer), label, limit, std::move(read));
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  // An answer that decoded well can still be a refusal: the envelope's own code and data are
  // judged here, after the transport and the format.
  auto judged = parse_zeph_envelope(std::move(*envelope));
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  co_return std::move(judged->first);  // the total is not passed on
}

}  // namespace

// An empty list from the service is a success with count 0, since an empty array is still data;
// only absent or null data is an error.
asio::awaitable<Result<std::vector<models::ScheduledEmail>>> list_scheduled_emails(ServiceContext ctx,
                                                                                  std::string account_id,
                                                                                  models::ListParams params) {
  logging::info(kLogTarget, "[SCHEDULED_SEND] list_scheduled_emails account={}", account_id);
  // The reader is given its full type first because get_record deduces T from it; a bare function
  // name would not let the compiler deduce T through std::function.
  PayloadReader<std::vector<models::ScheduledEmail>> read = models::read_scheduled_emails;
  auto list = co_await get_record(ctx, account_id, paths::list_url(ctx.base_url, params), "list",
                                  platform::http::kDataAnswerLimit, std::move(read));
  if (!list) co_return std::unexpected(std::move(list.error()));
  logging::info(kLogTarget, "[SCHEDULED_SEND] list count={}", list->size());
  co_return std::move(*list);
}

// Differs from the list only in its URL, label and parameters; the records are read and judged the
// same way.
asio::awaitable<Result<std::vector<models::ScheduledEmail>>> search_scheduled_emails(ServiceContext ctx,
                                                                                    std::string account_id,
                                                                                    models::SearchParams params) {
  // Debug notation shows whether a query was given at all and keeps a line break inside it from
  // splitting the log line.
  logging::info(kLogTarget, "[SCHEDULED_SEND] search_scheduled_emails account={} query={}", account_id,
                debug_optional(params.query));
  PayloadReader<std::vector<models::ScheduledEmail>> read = models::read_scheduled_emails;
  auto list = co_await get_record(ctx, account_id, paths::search_url(ctx.base_url, params), "search",
                                  platform::http::kDataAnswerLimit, std::move(read));
  if (!list) co_return std::unexpected(std::move(list.error()));
  logging::info(kLogTarget, "[SCHEDULED_SEND] search count={}", list->size());
  co_return std::move(*list);
}

// Callers can tell a mail that is gone from a failed request by the not_found error.
asio::awaitable<Result<models::ScheduledEmail>> get_scheduled_email(ServiceContext ctx, std::string account_id,
                                                                   std::string email_id) {
  logging::info(kLogTarget, "[SCHEDULED_SEND] get_scheduled_email account={} id={}", account_id, email_id);
  PayloadReader<models::ScheduledEmail> read = models::read_scheduled_email;
  // Passing true for one turns on the 404 handling. The answer holds a single record, so it is
  // read under a different size limit from the lists.
  auto record = co_await get_record(ctx, account_id, paths::one_mail_url(ctx.base_url, email_id), "get",
                                    platform::http::kConfigAnswerLimit, std::move(read), /*one=*/true);
  co_return record;
}

}  // namespace brimlet::mail::scheduled_send::service
