#pragma once
// The pure pieces of the SMTP exchange: reading EHLO extensions, choosing the EHLO name and the AUTH mechanism,
// the AUTH initial responses, and the DATA payload with CRLF line ends and dot-stuffing.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/smtp_client/reply.h"

namespace brimlet::mail::smtp_client {

// What the server announced in its last EHLO answer.
struct Extensions {
  bool starttls = false;
  bool eight_bit_mime = false;
  bool smtputf8 = false;
  std::set<std::string> auth;  // upper-case mechanism names

  static Extensions from_ehlo(const Reply& reply);
};

// The authentication handed to a session: a password (PLAIN, then LOGIN) or an OAuth 2 access token (XOAUTH2).
struct SmtpAuth {
  enum class Kind { Password, OAuth2 };
  Kind kind = Kind::Password;
  std::string secret;
};

// The first mechanism the authentication offers that the server announced, or none.
std::optional<std::string_view> choose_mechanism(SmtpAuth::Kind kind, const Extensions& extensions);

std::string base64(std::string_view bytes);
// RFC 4616: authzid empty, then user and password, NUL-separated; base64.
std::string plain_initial_response(std::string_view user, std::string_view password);
// "user=" user ^A "auth=Bearer " token ^A ^A, base64.
std::string xoauth2_initial_response(std::string_view user, std::string_view token);

// The EHLO argument: the connection's local address literal when it is a routable one, else the dotted domain
// of the user name, else [127.0.0.1] (`fallback` set, so the caller can warn).
struct EhloName {
  std::string wire;
  bool fallback = false;
};
struct LocalAddress {
  std::string ip;
  bool ipv6 = false;
};
EhloName choose_ehlo_name(const std::optional<LocalAddress>& local, std::string_view user);

// The message as it goes after DATA: every line ending CRLF (bare CR and bare LF become CRLF), a line starting
// with "." gets another "." in front, and the end-of-data marker CRLF "." CRLF closes it.
std::string data_payload(std::string_view message);

// The same payload in pieces of about `chunk` bytes, so a large message is never copied whole: the caller writes
// each piece before asking for the next. The message must outlive the stuffer.
class DataStuffer {
 public:
  explicit DataStuffer(std::string_view message, std::size_t chunk = 64 * 1024) : rest_(message), chunk_(chunk) {}
  // The next piece; empty once the end-of-data marker has been handed out.
  std::string_view next();

 private:
  std::string_view rest_;
  std::size_t chunk_;
  std::string piece_;
  bool line_start_ = true;
  bool finished_ = false;
};

bool has_non_ascii(std::string_view text) noexcept;
// An envelope address may not break out of its command line (CR, LF, NUL, other controls, angle brackets).
bool envelope_address_ok(std::string_view address) noexcept;

}  // namespace brimlet::mail::smtp_client
