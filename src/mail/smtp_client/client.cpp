#include "mail/smtp_client/client.h"

#include <array>

namespace brimlet::mail::smtp_client {
namespace {

using Kind = ClientError::Kind;

std::expected<Reply, ClientError> as_error(const Reply& reply) {
  return std::unexpected(ClientError::reply(reply.code, reply.text()));
}

ClientError unexpected_reply(const Reply& reply, std::string_view step) {
  return ClientError::of(Kind::response, "unexpected reply " + std::to_string(reply.code) + " to " +
                                             std::string(step) + ": " + reply.text());
}

}  // namespace

SmtpClient::SmtpClient(std::shared_ptr<SmtpStream> stream) : stream_(std::move(stream)) {}

asio::awaitable<std::expected<Reply, ClientError>> SmtpClient::read_reply() {
  std::array<char, 4096> chunk;
  while (true) {
    auto next = reader_.next();
    if (!next) co_return std::unexpected(ClientError::of(Kind::response, next.error()));
    if (*next) co_return std::move(**next);
    auto got = co_await stream_->read_some(std::span<char>(chunk));
    if (!got) co_return std::unexpected(ClientError::of(Kind::network, got.error()));
    if (*got == 0) co_return std::unexpected(ClientError::of(Kind::network, "unexpected end of file"));
    reader_.append(std::string_view(chunk.data(), *got));
  }
}

asio::awaitable<SmtpClient::Result> SmtpClient::write(std::string bytes) {
  auto written = co_await stream_->write_all(bytes);
  if (!written) co_return std::unexpected(ClientError::of(Kind::network, written.error()));
  co_return Result{};
}

asio::awaitable<std::expected<Reply, ClientError>> SmtpClient::command(std::string line) {
  line += "\r\n";
  if (auto written = co_await write(std::move(line)); !written) co_return std::unexpected(written.error());
  auto reply = co_await read_reply();
  if (!reply) co_return reply;
  if (reply->code >= 400) co_return as_error(*reply);
  co_return reply;
}

asio::awaitable<SmtpClient::Result> SmtpClient::expect(std::string line, bool intermediate, std::string_view step) {
  // The verb names the step in errors; arguments (addresses, credentials) stay out of them.
  auto verb = step.empty() ? line.substr(0, line.find_first_of(" :")) : std::string(step);
  auto reply = co_await command(std::move(line));
  if (!reply) co_return std::unexpected(reply.error());
  if (intermediate ? !reply->intermediate() : !reply->positive())
    co_return std::unexpected(unexpected_reply(*reply, verb));
  co_return Result{};
}

asio::awaitable<SmtpClient::Result> SmtpClient::fail(ClientError error) {
  if (error.stream_intact()) co_await quit_and_close();
  co_return std::unexpected(std::move(error));
}

asio::awaitable<void> SmtpClient::quit_and_close() {
  co_await stream_->write_all("QUIT\r\n");
  stream_->close();
}

asio::awaitable<SmtpClient::Result> SmtpClient::greet() {
  auto reply = co_await read_reply();
  if (!reply) co_return co_await fail(reply.error());
  if (reply->code >= 400) co_return co_await fail(ClientError::reply(reply->code, reply->text()));
  if (reply->code != 220) co_return co_await fail(unexpected_reply(*reply, "greeting"));
  co_return Result{};
}

asio::awaitable<SmtpClient::Result> SmtpClient::ehlo(std::string name) {
  auto reply = co_await command("EHLO " + name);
  if (!reply) co_return co_await fail(reply.error());
  if (!reply->positive()) co_return co_await fail(unexpected_reply(*reply, "EHLO"));
  extensions_ = Extensions::from_ehlo(*reply);
  co_return Result{};
}

asio::awaitable<SmtpClient::Result> SmtpClient::starttls(std::string host, std::string ehlo_name) {
  // Never go on in plain text when TLS was asked for.
  if (!extensions_.starttls)
    co_return co_await fail(ClientError::of(Kind::internal, "STARTTLS is not supported on this server"));
  if (auto ok = co_await expect("STARTTLS"); !ok) co_return co_await fail(ok.error());
  // Bytes sent before the handshake would be read as if they had come over TLS (command injection).
  if (reader_.pending() != 0)
    co_return co_await fail(ClientError::of(Kind::response, "unexpected data after the STARTTLS reply"));
  if (auto tls = co_await stream_->start_tls(std::move(host)); !tls)
    co_return std::unexpected(ClientError::of(Kind::connection, tls.error()));
  // What the server announced before TLS may have been tampered with: only the new EHLO counts.
  extensions_ = Extensions{};
  co_return co_await ehlo(std::move(ehlo_name));
}

asio::awaitable<SmtpClient::Result> SmtpClient::authenticate(std::string user, SmtpAuth auth) {
  auto mechanism = choose_mechanism(auth.kind, extensions_);
  if (!mechanism)
    co_return co_await fail(ClientError::of(Kind::internal, "No compatible authentication mechanism was found"));

  if (*mechanism == "LOGIN") {
    auto step = co_await expect("AUTH LOGIN", true);
    if (step) {
      auto user_taken = co_await expect(base64(user), true, "AUTH LOGIN");
      step = std::move(user_taken);
    }
    if (step) {
      auto password_taken = co_await expect(base64(auth.secret), false, "AUTH LOGIN");
      step = std::move(password_taken);
    }
    if (step) co_return Result{};
    auto failed = co_await fail(step.error());
    co_return failed;
  }

  const bool oauth = *mechanism == "XOAUTH2";
  auto line = oauth ? "AUTH XOAUTH2 " + xoauth2_initial_response(user, auth.secret)
                    : "AUTH PLAIN " + plain_initial_response(user, auth.secret);
  auto reply = co_await command(std::move(line));
  if (!reply) co_return co_await fail(reply.error());
  if (reply->positive()) co_return Result{};
  if (!reply->intermediate()) co_return co_await fail(unexpected_reply(*reply, "AUTH"));
  // A challenge after the initial response: for XOAUTH2 it carries the error details, and the server sends its
  // refusal once the client answers with an empty line. Anything else is cancelled with "*".
  auto answer = co_await command(oauth ? "" : "*");
  if (!answer) co_return co_await fail(answer.error());
  if (oauth && answer->positive()) co_return Result{};
  co_return co_await fail(unexpected_reply(*answer, "AUTH"));
}

asio::awaitable<SmtpClient::Result> SmtpClient::submit(const SmtpMessage& message) {
  if (message.to.empty()) co_return co_await fail(ClientError::of(Kind::internal, "Envelope has no recipients"));
  bool envelope_utf8 = has_non_ascii(message.from);
  bool envelope_ok = envelope_address_ok(message.from);
  for (const auto& rcpt : message.to) {
    envelope_utf8 = envelope_utf8 || has_non_ascii(rcpt);
    envelope_ok = envelope_ok && envelope_address_ok(rcpt) && !rcpt.empty();
  }
  if (!envelope_ok) co_return co_await fail(ClientError::of(Kind::internal, "Invalid envelope address"));
  if (envelope_utf8 && !extensions_.smtputf8)
    co_return co_await fail(ClientError::of(
        Kind::internal, "Envelope contains non-ascii chars but server does not support SMTPUTF8"));
  const bool body_8bit = has_non_ascii(message.bytes.view());
  if (body_8bit && !extensions_.eight_bit_mime)
    co_return co_await fail(ClientError::of(
        Kind::internal, "Message contains non-ascii chars but server does not support 8BITMIME"));

  std::string mail = "MAIL FROM:<" + message.from + ">";
  if (body_8bit) mail += " BODY=8BITMIME";
  if (envelope_utf8) mail += " SMTPUTF8";
  if (auto ok = co_await expect(std::move(mail)); !ok) co_return co_await fail(ok.error());
  for (const auto& rcpt : message.to)
    if (auto ok = co_await expect("RCPT TO:<" + rcpt + ">"); !ok) co_return co_await fail(ok.error());
  if (auto ok = co_await expect("DATA", true); !ok) co_return co_await fail(ok.error());
  // Pieces of the stuffed payload go out one after the other: a large message is never copied whole.
  DataStuffer stuffer(message.bytes.view());
  while (true) {
    const std::string_view piece = stuffer.next();
    if (piece.empty()) break;
    auto written = co_await stream_->write_all(piece);
    if (!written) co_return std::unexpected(ClientError::of(Kind::network, written.error()));
  }
  // From here on the server may hold the message: only a refusal it sent says that it does not.
  auto reply = co_await read_reply();
  if (!reply) {
    auto unanswered = reply.error();
    unanswered.outcome_unknown = true;
    co_return std::unexpected(std::move(unanswered));
  }
  if (reply->code >= 400) co_return co_await fail(ClientError::reply(reply->code, reply->text()));
  if (!reply->positive()) {
    auto unanswered = unexpected_reply(*reply, "end of data");
    unanswered.outcome_unknown = true;
    co_return co_await fail(std::move(unanswered));
  }
  co_return Result{};
}

}  // namespace brimlet::mail::smtp_client
