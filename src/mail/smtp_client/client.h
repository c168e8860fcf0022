#pragma once
// The SMTP conversation (RFC 5321, 3207, 4954, 6152, 6531) over an SmtpStream: greeting, EHLO, STARTTLS, AUTH
// and one message submission at a time. Time limits are the caller's: it closes the stream when they pass, and
// every pending step then fails.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/smtp_client/client_error.h"
#include "mail/smtp_client/protocol.h"
#include "mail/smtp_client/reply.h"
#include "mail/smtp_client/stream.h"

namespace brimlet::mail::smtp_client {

// The bytes of one rendered message, shared by everything that delivers or stores it (the submission, the Sent
// copy, the Gmail send): copies share one buffer instead of copying a large message.
class SharedBytes {
 public:
  SharedBytes() : bytes_(std::make_shared<const std::string>()) {}
  SharedBytes(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  SharedBytes(const char* bytes) : SharedBytes(std::string(bytes)) {}
  SharedBytes(std::shared_ptr<const std::string> bytes)
      : bytes_(bytes ? std::move(bytes) : std::make_shared<const std::string>()) {}

  std::string_view view() const noexcept { return *bytes_; }
  const std::shared_ptr<const std::string>& shared() const noexcept { return bytes_; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// One built message with its envelope: the bytes as they are to be delivered (RFC 5322), the envelope sender and
// the envelope recipients in the order RCPT TO names them.
struct SmtpMessage {
  std::string from;
  std::vector<std::string> to;
  SharedBytes bytes;
};

class SmtpClient {
 public:
  using Result = std::expected<void, ClientError>;

  explicit SmtpClient(std::shared_ptr<SmtpStream> stream);

  // The 220 greeting.
  asio::awaitable<Result> greet();
  // EHLO; the answer replaces the known extensions.
  asio::awaitable<Result> ehlo(std::string name);
  // STARTTLS (refused unless the last EHLO offered it), the handshake, and EHLO again on the secured stream.
  asio::awaitable<Result> starttls(std::string host, std::string ehlo_name);
  asio::awaitable<Result> authenticate(std::string user, SmtpAuth auth);
  // MAIL FROM, RCPT TO for every recipient, DATA and the payload. The first refusal ends the submission.
  asio::awaitable<Result> submit(const SmtpMessage& message);

  // After a refused command: QUIT (its answer is not awaited) and close.
  asio::awaitable<void> quit_and_close();

  const Extensions& extensions() const noexcept { return extensions_; }
  const std::shared_ptr<SmtpStream>& stream() const noexcept { return stream_; }

 private:
  asio::awaitable<std::expected<Reply, ClientError>> read_reply();
  asio::awaitable<Result> write(std::string line);
  // Writes `line` (CRLF added) and reads the reply; a 4xx/5xx reply becomes the error.
  asio::awaitable<std::expected<Reply, ClientError>> command(std::string line);
  // As command(), and the reply must be 2xx (or 3xx when `intermediate`). An unexpected reply is reported against
  // `step`, or the line's verb when `step` is empty; lines that are credentials through and through pass a step.
  asio::awaitable<Result> expect(std::string line, bool intermediate = false, std::string_view step = {});
  asio::awaitable<Result> fail(ClientError error);

  std::shared_ptr<SmtpStream> stream_;
  ReplyReader reader_;
  Extensions extensions_;
};

}  // namespace brimlet::mail::smtp_client
