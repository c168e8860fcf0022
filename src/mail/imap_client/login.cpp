/*
 * Opens an IMAP connection and logs in, all under one deadline. connect_with_auth_budget fills the
 * Attempt, arms the timer and runs establish, which goes through TCP, TLS, greeting and login;
 * with STARTTLS the TLS step comes after the greeting. Until the session exists, bytes are read
 * straight from the stream, and what arrives beyond the response at hand stays in a buffer for the
 * next reader. The timer acts on the connect only through the shared Abort, by closing the stream
 * or session held there.
 */
#include "mail/imap_client/login.h"

#include <asio/this_coro.hpp>
#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "mail/connection/connect.h"
#include "mail/imap_client/exchange.h"
#include "mail/imap_client/framing.h"

namespace brimlet::mail::imap_client {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::imap_client::connect";

// Strips control characters as well as blanks, so the CRLF of a greeting goes too. The cast keeps
// bytes from 0x80 up from comparing as negative where char is signed, which would strip them.
std::string trim(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return std::string(text);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // Four characters per started group of three bytes: 22 bytes give 4 * ((22 + 2) / 3) = 32.
  // EVP_EncodeBlock also writes a terminating zero after them, which lands on the string's own
  // terminator.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Closes whatever stream the connect holds when the budget runs out, including one opened after the timer was armed.
struct Abort {
  std::mutex mutex;
  bool fired = false;
  std::function<void()> closer;
  // The closer is copied under the lock and called after it is released, so a closer that takes
  // long or comes back to this object cannot block on the mutex.
  void fire() {
    std::function<void()> close;
    {
      std::lock_guard lock(mutex);
      fired = true;
      close = closer;
    }
    if (close) close();
  }
  // Replaces the closer at each change of owner. When the budget ran out earlier, for example
  // while nothing was held yet, fire had no stream to close, so the new one is closed right here.
  void hold(std::function<void()> close) {
    bool already = false;
    {
      std::lock_guard lock(mutex);
      closer = close;
      already = fired;
    }
    if (already) close();
  }
};

// State of one connect. It lives in the frame of connect_with_auth_budget, which awaits establish,
// so the reference establish takes stays valid. The clock is not owned and has to outlive the
// attempt.
struct Attempt {
  std::string host;
  std::uint16_t port = 0;
  Security security = Security::tls;
  std::string username;
  ImapAuth auth;
  rt::Clock::time_point start;
  rt::Clock::time_point deadline;
  std::shared_ptr<connection::StageCell> stage;
  std::shared_ptr<Abort> abort;
  std::optional<std::string> peer;
  rt::Clock* clock = nullptr;
};

long long ms_since(const Attempt& at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.clock->now() - at.start).count();
}

// One response read straight from the stream, before any session reader exists (the STARTTLS exchange).
asio::awaitable<std::expected<ImapResponse, std::string>> read_direct(connection::Stream& stream, std::string& pending,
                                                                      ResponseFramer& framer) {
  char chunk[4096];
  for (;;) {
    // The buffer is tried before the stream: one read may bring an untagged line and the
    // completion together, and the second call then returns without reading. A length of 0 means
    // that more bytes are needed.
    auto framed = framer.next(pending);
    if (!framed) co_return std::unexpected("during parsing of response: " + framed.error());
    if (*framed > 0) {
      auto parsed = ImapResponse::parse(pending.substr(0, *framed));
      pending.erase(0, *framed);
      co_return parsed;
    }
    auto n = co_await stream.read_some(std::span<char>(chunk, sizeof chunk));
    if (!n) co_return std::unexpected("connection lost: " + n.error());
    if (*n == 0) co_return std::unexpected(std::string("connection closed by server"));
    pending.append(chunk, *n);
  }
}

// Runs one command straight on the stream and returns its untagged capabilities and its completion.
asio::awaitable<std::expected<std::pair<std::vector<std::string>, ImapResponse>, std::string>> direct_command(
    connection::Stream& stream, std::string& pending, std::string_view tag, std::string_view command) {
  auto written = co_await stream.write_all(fmt::format("{} {}\r\n", tag, command));
  if (!written) co_return std::unexpected("connection lost: " + written.error());
  ResponseFramer framer;
  std::vector<std::string> caps;
  for (;;) {
    auto response = co_await read_direct(stream, pending, framer);
    if (!response) co_return std::unexpected(std::move(response.error()));
    // Looks at the completion too, since a capability list may come in its response code. A later
    // list replaces an earlier one.
    if (auto names = capabilities_in(response->get())) caps = std::move(*names);
    if (auto* tagged = std::get_if<imap_parser::Response::TaggedStatus>(&response->get().value)) {
      // Completions with another tag are passed over. A NO or BAD with the right tag is returned
      // as a value, not as an error, so the caller has to look at the status.
      if (tagged->tag == tag) co_return std::make_pair(std::move(caps), std::move(*response));
    }
  }
}


// Plain connection to TLS through STARTTLS, before any credential is sent. Never falls back to plaintext.
asio::awaitable<std::expected<void, std::string>> upgrade_with_starttls(Attempt& at, connection::Stream& stream,
                                                                        std::string& pending,
                                                                        std::vector<std::string> greeting_caps) {
  auto& caps = greeting_caps;
  // Servers need not announce capabilities in the greeting, so they are asked for only when none
  // came. The status of that answer is not looked at: a refusal without a list leaves caps empty
  // and ends at the STARTTLS check.
  if (caps.empty()) {
    auto asked = co_await direct_command(stream, pending, "S1", "CAPABILITY");
    if (!asked) co_return std::unexpected("error.network.tls_failed: " + asked.error());
    caps = std::move(asked->first);
  }
  if (std::find(caps.begin(), caps.end(), "STARTTLS") == caps.end()) {
    co_return std::unexpected(std::string("error.network.tls_failed: server does not offer STARTTLS"));
  }
  auto started = co_await direct_command(stream, pending, "S2", "STARTTLS");
  if (!started) co_return std::unexpected("error.network.tls_failed: " + started.error());
  // direct_command succeeds only with a tagged status, so this std::get cannot throw.
  const auto& tagged = std::get<imap_parser::Response::TaggedStatus>(started->second.get().value);
  if (tagged.status != imap_parser::Status::ok) {
    co_return std::unexpected("error.network.tls_failed: STARTTLS refused: " + completion_text(started->second));
  }
  // Bytes sent after the go-ahead but before the handshake would be taken as if they came over TLS.
  if (!pending.empty()) {
    co_return std::unexpected(std::string("error.network.tls_failed: unexpected data after STARTTLS"));
  }
  at.stage->set("tls");
  co_return co_await stream.start_tls(at.host);
}

// The stage is set before each step begins, because the time-out text and the failure log name the
// stage they find. Each failure returns at once, and the stream or session closes with its owner.
asio::awaitable<std::expected<ImapSession, std::string>> establish(Attempt& at) {
  rt::Clock& clock = *at.clock;
  auto connected = co_await connection::connect_tcp("imap", at.host, at.port, at.deadline, at.stage, clock);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  connection::Stream stream = std::move(*connected);
  // Registered before any further await, so that the deadline can interrupt the handshake and the
  // greeting.
  at.abort->hold(stream.closer());
  if (auto peer = stream.peer_address()) at.peer = peer->to_string();
  if (auto keepalive = stream.enable_keepalive(); !keepalive) {
    logging::warn(kTarget, "[IMAP] TCP keepalive 설정 실패 — 그대로 진행: {}", keepalive.error());
  }

  if (at.security == Security::tls) {
    at.stage->set("tls");
    auto tls = co_await stream.start_tls(at.host);
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    logging::debug(kTarget, "[IMAP] TLS connected host={} port={} peer={} elapsed_ms={}", at.host, at.port,
                   at.peer.value_or("?"), ms_since(at));
  }

  at.stage->set("greeting");
  std::string bytes;
  char chunk[4096];
  std::size_t greeting_end = 0;
  while ((greeting_end = greeting_length(bytes)) == 0) {
    auto n = co_await stream.read_some(std::span<char>(chunk, sizeof chunk));
    if (!n) co_return std::unexpected("error.network.greeting_failed: " + n.error());
    if (*n == 0) {
      greeting_end = bytes.size();
      break;
    }
    bytes.append(chunk, *n);
  }
  std::string greeting_line = bytes.substr(0, greeting_end);
  // What came in the same read as the greeting belongs to later responses. It is handed on to the
  // STARTTLS exchange or to the session; dropped, it would leave the next reader in the middle of
  // the conversation.
  std::string early = bytes.substr(greeting_end);
  if (greeting_end == kGreetingMax && !greeting_line.ends_with("\r\n")) {
    // An oversized greeting: the first 4096 bytes count, the rest of its line is skipped so that it is not taken
    // for the answer to the login.
    for (;;) {
      if (auto crlf = early.find("\r\n"); crlf != std::string::npos) {
        early.erase(0, crlf + 2);
        break;
      }
      early.erase(0, early.empty() ? 0 : early.size() - 1);  // keep a trailing CR
      auto n = co_await stream.read_some(std::span<char>(chunk, sizeof chunk));
      if (!n) co_return std::unexpected("error.network.greeting_failed: " + n.error());
      if (*n == 0) break;
      early.append(chunk, *n);
    }
  }
  const std::string greeting = trim(greeting_line);
  logging::trace(kTarget, "[IMAP] Greeting: {}", greeting);
  const GreetingKind kind = classify_greeting(greeting);
  if (kind == GreetingKind::bye) {
    co_return std::unexpected("error.network.imap_connect_failed: greeting bye: " + greeting);
  }
  std::vector<std::string> greeting_caps;
  // Only a complete line is parsed, and a line that fails to parse is no error: the capabilities
  // just stay empty.
  if (greeting_line.ends_with("\r\n")) {
    if (auto parsed = ImapResponse::parse(greeting_line)) {
      if (auto names = capabilities_in(parsed->get())) greeting_caps = std::move(*names);
    }
  }

  if (at.security == Security::starttls) {
    if (kind == GreetingKind::preauth) {
      // Already authenticated in plaintext: STARTTLS is no longer allowed, and staying plain is not an option.
      co_return std::unexpected(std::string("error.network.tls_failed: PREAUTH greeting on a STARTTLS connection"));
    }
    auto upgraded = co_await upgrade_with_starttls(at, stream, early, std::move(greeting_caps));
    if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
    logging::debug(kTarget, "[IMAP] TLS connected host={} port={} peer={} elapsed_ms={}", at.host, at.port,
                   at.peer.value_or("?"), ms_since(at));
    greeting_caps.clear();  // what the server said before TLS is not trusted
    early.clear();
  }

  ImapSession session(std::move(stream), clock, std::move(early));
  // The stream has moved into the session, so the closer registered earlier is replaced by the
  // session's own.
  at.abort->hold(session.aborter());
  // These last only for a PREAUTH greeting, which returns below; authenticate clears them first
  // thing.
  session.set_capabilities(std::move(greeting_caps));
  if (kind == GreetingKind::preauth) {
    logging::debug(kTarget, "[IMAP] PREAUTH greeting: already logged in");
    co_return session;
  }

  at.stage->set("auth");
  auto login = co_await authenticate(session, at.username, at.auth);
  if (!login) co_return std::unexpected(std::move(login.error()));
  co_return session;
}

}  // namespace

ContinuationResponder xoauth2_responder(std::string user, std::string access_token) {
  std::string initial = xoauth2_initial_response(user, access_token);
  return [initial = std::move(initial)](const imap_parser::Response::Continuation&, std::size_t answered) {
    // The first continuation gets the credentials, each later one an empty line. A server that
    // rejects the token sends its error as a further challenge and waits for that empty answer
    // before it completes the command with NO.
    return answered == 0 ? initial : std::string();
  };
}

asio::awaitable<std::expected<void, std::string>> authenticate(ImapSession& session, const std::string& username,
                                                               const ImapAuth& auth) {
  session.set_capabilities({});  // what the server announced before login may change after it
  std::expected<CommandReply, std::string> reply;
  if (const auto* password = std::get_if<PasswordAuth>(&auth)) {
    logging::debug(kTarget, "[IMAP] LOGIN 인증: {}", logging::mask_email(username));
    CommandLine login("LOGIN");
    login.astring(username).astring(password->password).secret();
    reply = co_await session.run(std::move(login));
  } else {
    const auto& oauth = std::get<XOAuth2Auth>(auth);
    logging::debug(kTarget, "[IMAP] XOAUTH2 인증: {}", logging::mask_email(oauth.user));
    ContinuationResponder responder = xoauth2_responder(oauth.user, oauth.access_token);
    CommandLine command("AUTHENTICATE");
    // The line names only the mechanism. The token follows through the responder once the server
    // asks for it, so the server need not support an initial response on the command line.
    command.raw("XOAUTH2").secret();
    reply = co_await session.run(std::move(command), std::move(responder));
  }
  // No reply means that the exchange itself broke down; a reply that is not OK is the server's
  // refusal, reported in its own words. Both carry the same prefix.
  if (!reply) co_return std::unexpected("error.network.imap_connect_failed: " + reply.error());
  if (!reply->ok()) co_return std::unexpected("error.network.imap_connect_failed: " + reply->server_text());
  co_return std::expected<void, std::string>{};
}

// Matches the exact lower-case words. Other text, "TLS" included, gives none instead of a default.
std::optional<Security> parse_security(std::string_view text) {
  if (text == "tls") return Security::tls;
  if (text == "starttls") return Security::starttls;
  return std::nullopt;
}

std::string xoauth2_initial_response(std::string_view user, std::string_view access_token) {
  std::string raw;
  // The 20 covers the fixed parts: 5 for "user=", 1 separator, 12 for "auth=Bearer " and 2 closing
  // separators. A one-letter user and token make 22 bytes.
  raw.reserve(user.size() + access_token.size() + 20);
  raw += "user=";
  raw += user;
  raw += '\x01';
  raw += "auth=Bearer ";
  raw += access_token;
  raw += "\x01\x01";
  return base64(raw);
}

// Expects the text without leading blanks, as only its start is compared, in either case. Whatever
// is neither BYE nor PREAUTH proceeds to the login, an empty greeting included.
GreetingKind classify_greeting(std::string_view trimmed_greeting) {
  if (ascii::istarts_with(trimmed_greeting, "* bye")) return GreetingKind::bye;
  if (ascii::istarts_with(trimmed_greeting, "* preauth")) return GreetingKind::preauth;
  return GreetingKind::proceed;
}

// Strings and credentials are taken by value because a coroutine's frame keeps its own parameters,
// while references could dangle across a suspension. The clock is such a reference and must
// outlive the call.
asio::awaitable<std::expected<ImapSession, std::string>> connect_with_auth(std::string host, std::uint16_t port,
                                                                           Security security, std::string username,
                                                                           ImapAuth auth, rt::Clock& clock) {
  co_return co_await connect_with_auth_budget(std::move(host), port, security, std::move(username), std::move(auth),
                                              kConnectBudget, clock);
}

asio::awaitable<std::expected<ImapSession, std::string>> connect_with_auth_budget(
    std::string host, std::uint16_t port, Security security, std::string username, ImapAuth auth,
    std::chrono::nanoseconds budget, rt::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  Attempt at;
  at.host = std::move(host);
  at.port = port;
  at.security = security;
  at.username = std::move(username);
  at.auth = std::move(auth);
  at.clock = &clock;
  at.start = clock.now();
  at.deadline = at.start + std::chrono::duration_cast<rt::Clock::duration>(budget);
  at.stage = std::make_shared<connection::StageCell>();
  at.stage->set("dns");
  at.abort = std::make_shared<Abort>();
  auto abort = at.abort;
  // The callback captures the shared Abort, not the Attempt, so it holds no pointer into this
  // frame.
  connection::DeadlineGuard budget_guard(clock, at.deadline, executor, [abort] { abort->fire(); });

  auto result = co_await establish(at);
  // Once the deadline has fired, the result is replaced whatever it was: an error is probably just
  // the echo of the closed stream, and a session that got through has had its connection closed.
  if (budget_guard.fired()) {
    result = std::unexpected(connection::timeout_error("imap", at.host, at.port, at.stage->get(),
                                                       clock.now() - at.start));
  }
  if (!result) {
    const std::string stage = at.stage->get();
    const std::string peer = at.peer ? "Some(" + *at.peer + ")" : std::string("None");
    if (stage == "auth") {
      // The refusal text may quote the credential exchange; only whether it was a time-out is logged.
      logging::warn(kTarget, "[IMAP] connection failed host={} port={} peer={} stage={} elapsed_ms={} timeout={}",
                    at.host, at.port, peer, stage, ms_since(at),
                    result.error().find("timeout ") != std::string::npos);
    } else {
      logging::warn(kTarget, "[IMAP] connection failed host={} port={} peer={} stage={} elapsed_ms={} error={}",
                    at.host, at.port, peer, stage, ms_since(at), result.error());
    }
  }
  co_return result;
}

}  // namespace brimlet::mail::imap_client
