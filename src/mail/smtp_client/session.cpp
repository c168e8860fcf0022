/*
 * Opens an authenticated SMTP session and submits messages over it, each under a time limit. An
 * opening connects, sets up TLS before or after the greeting, and logs in, while a shared stage
 * cell records how far it came for the time-out text and the log. Both limits work by closing the
 * stream, which makes the waiting step fail; the guard is then asked whether the limit was the
 * cause. A session keeps its client only as long as submissions succeed, so a null client_ marks
 * it as used up.
 */
#include "mail/smtp_client/session.h"

#include <asio/this_coro.hpp>
#include <fmt/core.h>

#include "logging/log.h"
#include "mail/connection/connect.h"

namespace brimlet::mail::smtp_client {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::smtp_client";
constexpr std::string_view kConnectFailed = "error.network.smtp_connect_failed: ";

using Clock = rt::Clock;

std::int64_t elapsed_ms(Clock& clock, Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

// For openings that end before an SMTP reply could explain them, or through the time limit; hence
// no reply code.
SmtpOpenError unreachable(std::string message) {
  return SmtpOpenError{SmtpSendError{std::move(message), SmtpFailure::Unreachable}, std::nullopt};
}

// Has the same shape as OpenEnvironment::Connect, so an opening can use either one. The
// connector's error text is passed on as it stands, without another prefix.
asio::awaitable<std::expected<std::unique_ptr<SmtpStream>, std::string>> connect_shared(
    std::string host, std::uint16_t port, Clock::time_point deadline, std::shared_ptr<connection::StageCell> stage,
    Clock& clock) {
  auto stream = co_await connection::connect_tcp("smtp", std::move(host), port, deadline, std::move(stage), clock);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return wrap_connection_stream(std::move(*stream));
}

// The state one opening shares between its phases and its time-out path.
struct Opening {
  std::string host;
  std::uint16_t port;
  std::string security;
  std::string user;
  SmtpAuth auth;
  // Held by reference: the clock must outlive the opening, and the session that comes out of it.
  Clock& clock;
  // Shared with the connector, which gets the same cell; a failure reads it to name the phase that
  // was running.
  std::shared_ptr<connection::StageCell> stage = std::make_shared<connection::StageCell>();
  // Stays empty until the connection stands, so earlier failures are logged with peer=none.
  std::optional<std::string> peer;
};

// Steps 4 to 9 on a connected stream; the caller owns the deadline.
asio::awaitable<std::expected<void, ClientError>> handshake(Opening& o, SmtpClient& client) {
  // Chosen once, from the address of the connected socket, and used again for the EHLO that
  // follows STARTTLS.
  auto name = choose_ehlo_name(client.stream()->local(), o.user);
  if (name.fallback)
    logging::warn(kTarget, "[SMTP] EHLO local address/domain unavailable host={} port={}", o.host, o.port);
  // With "tls" the handshake has to come before the greeting, as the server sends nothing in plain
  // text on such a port.
  if (o.security == "tls") {
    o.stage->set("tls");
    if (auto tls = co_await client.stream()->start_tls(o.host); !tls)
      co_return std::unexpected(ClientError::of(ClientError::Kind::connection, tls.error()));
  }
  o.stage->set("greeting_ehlo");
  if (auto ok = co_await client.greet(); !ok) co_return ok;
  if (auto ok = co_await client.ehlo(name.wire); !ok) co_return ok;
  // STARTTLS can be asked for only after an EHLO has shown what the server offers. The name goes
  // along because the extensions must be read afresh over TLS.
  if (o.security == "starttls") {
    o.stage->set("starttls_tls_ehlo");
    if (auto ok = co_await client.starttls(o.host, name.wire); !ok) co_return ok;
  }
  // Credentials go last: open_with_timeouts admits just "tls" and "starttls", so one of the two
  // TLS steps has succeeded by now.
  o.stage->set("auth");
  co_return co_await client.authenticate(o.user, o.auth);
}

// The timeout field is derived from the message text, so the word "timeout " in the messages must
// keep its trailing blank for the log to show it.
void log_open_failure(const Opening& o, std::int64_t elapsed, const SmtpOpenError& e) {
  logging::warn(kTarget,
                "[SMTP] connection failed host={} port={} peer={} stage={} elapsed_ms={} failure={} status={} "
                "timeout={}",
                o.host, o.port, o.peer.value_or("none"), o.stage->get(), elapsed, failure_name(e.error.failure),
                e.reply_code ? std::to_string(*e.reply_code) : std::string("none"),
                e.error.message.find("timeout ") != std::string::npos);
}

}  // namespace

SmtpSession::SmtpSession(std::unique_ptr<SmtpClient> client, std::string host, std::uint16_t port,
                         std::optional<std::string> peer, Clock::duration message_limit, Clock& clock)
    : client_(std::move(client)),
      host_(std::move(host)),
      port_(port),
      peer_(std::move(peer)),
      message_limit_(message_limit),
      clock_(&clock) {}

// Moving empties the source's client_: its destructor then closes nothing, and a send on it
// reports the session as unavailable.
SmtpSession::SmtpSession(SmtpSession&&) noexcept = default;
SmtpSession& SmtpSession::operator=(SmtpSession&&) noexcept = default;

SmtpSession::~SmtpSession() {
  // client_ is null after a move or a failed send; the stream was then handed over or closed
  // already.
  if (client_) client_->stream()->close();
}

asio::awaitable<SmtpSession::Opened> SmtpSession::open(std::string host, std::uint16_t port, std::string security,
                                                       std::string user, SmtpAuth auth) {
  co_return co_await open_with_timeouts(std::move(host), port, std::move(security), std::move(user), std::move(auth),
                                        kOpenLimit, kMessageLimit);
}

asio::awaitable<SmtpSession::Opened> SmtpSession::open_for_connection_test(std::string host, std::uint16_t port,
                                                                           std::string security, std::string user,
                                                                           std::string password) {
  SmtpAuth auth{SmtpAuth::Kind::Password, std::move(password)};
  co_return co_await open(std::move(host), port, std::move(security), std::move(user), std::move(auth));
}

asio::awaitable<SmtpSession::Opened> SmtpSession::open_with_timeouts(std::string host, std::uint16_t port,
                                                                     std::string security, std::string user,
                                                                     SmtpAuth auth, Clock::duration open_limit,
                                                                     Clock::duration message_limit,
                                                                     OpenEnvironment env) {
  // The comparison is exact, so "TLS" is refused too. This happens before any connection is tried,
  // and without a log line.
  if (security != "tls" && security != "starttls")
    co_return std::unexpected(unreachable(std::string(kConnectFailed) + "unsupported security"));

  Clock& clock = env.clock ? *env.clock : rt::system_clock();
  // The parameters are moved from here on; later steps must read host, security, user and auth
  // from `o`.
  Opening o{std::move(host),     port,  std::move(security), std::move(user), std::move(auth),
            clock, std::make_shared<connection::StageCell>(), std::nullopt};
  const auto start = clock.now();
  // One deadline for connecting and the handshake together: if connecting takes 12 of 30 seconds,
  // 18 are left for the rest.
  const auto deadline = start + open_limit;
  o.stage->set("dns");

  // Failures from here on leave through this helper, so that each one is logged once with the
  // stage it stopped in.
  auto fail = [&](SmtpOpenError e) -> Opened {
    log_open_failure(o, elapsed_ms(clock, start), e);
    return std::unexpected(std::move(e));
  };

  std::expected<std::unique_ptr<SmtpStream>, std::string> connected;
  if (env.connect)
    connected = co_await env.connect(o.host, o.port, deadline, o.stage, clock);
  else
    connected = co_await connect_shared(o.host, o.port, deadline, o.stage, clock);
  if (!connected) co_return fail(unreachable(std::move(connected.error())));
  // Shared from here on: the client, the deadline's callback and this coroutine each need to reach
  // the stream.
  std::shared_ptr<SmtpStream> stream = std::move(*connected);
  o.peer = stream->peer();
  if (!o.peer) {
    stream->close();
    co_return fail(unreachable(std::string(kConnectFailed) + "the peer address of the socket cannot be read"));
  }

  auto client = std::make_unique<SmtpClient>(stream);
  auto executor = co_await asio::this_coro::executor;
  // Passing the deadline closes the stream: whatever phase is waiting then fails, and is reported as the time-out.
  auto close_stream = [stream] { stream->close(); };
  // Armed only now, because the connector was given the same deadline to keep by itself. The
  // callback holds its own reference to the stream, so it cannot meet a destroyed one.
  connection::DeadlineGuard guard(clock, deadline, executor, close_stream);
  auto done = co_await handshake(o, *client);
  // Read before the guard is replaced, since the empty guard knows nothing of this deadline. The
  // replacement ends the opening's watch before the session is handed over.
  const bool timed_out = guard.fired();
  guard = connection::DeadlineGuard();
  // Tested before `done`: a handshake cut off by the limit carries only the error of a closed
  // stream, and one that finished just as the limit passed has no usable stream. The text ends
  // like "timeout host:465 stage=tls".
  if (timed_out) {
    stream->close();
    co_return fail(unreachable(fmt::format("{}timeout {}:{} stage={}", kConnectFailed, o.host, o.port, o.stage->get())));
  }
  if (!done) {
    stream->close();
    // A refused login keeps its reply code here, 535 for example, so that callers can tell it from
    // other failures.
    co_return fail(connection_error(done.error()));
  }
  logging::debug(kTarget, "[SMTP] connection ready host={} port={} peer={} elapsed_ms={}", o.host, o.port, *o.peer,
                 elapsed_ms(clock, start));
  co_return SmtpSession(std::move(client), std::move(o.host), o.port, std::move(o.peer), message_limit, clock);
}

asio::awaitable<std::expected<void, SmtpSendError>> SmtpSession::send(const SmtpMessage& message) {
  if (!client_) co_return std::unexpected(SmtpSendError{"error.mail.send_failed: SMTP session unavailable",
                                                        SmtpFailure::Transport});
  // Taken out for the submission; put back only when it succeeded.
  auto client = std::move(client_);
  Clock& clock = *clock_;
  const auto start = clock.now();
  // A reference of its own, so the stream can still be closed below whatever the client does with
  // its copy.
  auto stream = client->stream();
  connection::DeadlineGuard guard;
  // Compared by subtraction because start + message_limit_ could overflow. If 1000 ticks remain
  // before the clock's maximum, a limit of 1001 leaves the guard empty and the submission runs
  // without a limit.
  if (message_limit_ <= Clock::time_point::max() - start) {
    auto executor = co_await asio::this_coro::executor;
    auto close_stream = [stream] { stream->close(); };
    guard = connection::DeadlineGuard(clock, start + message_limit_, executor, close_stream);
  }
  auto done = co_await client->submit(message);
  const bool timed_out = guard.fired();
  guard = connection::DeadlineGuard();
  // Success alone is not enough: if the limit fired, the stream is closed and the client must not
  // go back into the session.
  if (done && !timed_out) {
    client_ = std::move(client);
    co_return std::expected<void, SmtpSendError>{};
  }
  // client_ stays null from here on, which is what makes later sends fail at once.
  stream->close();
  SmtpSendError error;
  // A time-out here is Transport, not Unreachable as in the opening, because the server had been
  // reached and had accepted the login.
  if (timed_out) {
    error = SmtpSendError{"error.mail.send_failed: timeout stage=submit", SmtpFailure::Transport};
  } else {
    // The same text is stored and classified, without the "error.mail.send_failed: " prefix in the
    // second case, as the classification looks at how the text starts.
    auto text = done.error().text();
    error = SmtpSendError{"error.mail.send_failed: " + text,
                          classify_smtp_failure(done.error().reply_code, text, done.error().is_tls())};
  }
  // The time limit closes the stream under whatever step is waiting; when that was the answer to the message's
  // end, the server may hold the message all the same. A limit that passed just as the acceptance was read is
  // reported as a failure too, and the server holds that message.
  error.outcome_unknown = done ? true : done.error().outcome_unknown;
  logging::warn(kTarget,
                "[SMTP] submission failed host={} port={} peer={} stage=submit elapsed_ms={} failure={} timeout={} "
                "outcome_unknown={}",
                host_, port_, peer_.value_or("none"), elapsed_ms(clock, start), failure_name(error.failure),
                error.message.find("timeout") != std::string::npos, error.outcome_unknown);
  co_return std::unexpected(std::move(error));
}

asio::awaitable<std::expected<void, SmtpSendError>> send_email_classified(std::string host, std::uint16_t port,
                                                                          std::string security, std::string user,
                                                                          SmtpAuth auth, SmtpMessage message) {
  // The session lives in this coroutine, so its destructor closes the connection on success as
  // well as on failure.
  auto session = co_await SmtpSession::open(std::move(host), port, std::move(security), std::move(user),
                                            std::move(auth));
  if (!session) co_return std::unexpected(std::move(session.error().error));
  // send takes the message by reference; it stays valid while waiting because this coroutine owns
  // its copy.
  co_return co_await session->send(message);
}

}  // namespace brimlet::mail::smtp_client
