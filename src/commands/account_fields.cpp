#include "commands/account_fields.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "account/form_text.h"
#include "mail/compose/address.h"

namespace brimlet::commands::account_fields {
namespace {

using error::IpcError;

// The longest forward path SMTP carries and the longest DNS name.
constexpr std::size_t kAddressMax = 254;
constexpr std::size_t kHostMax = 253;
// A colour is a CSS value the page picked ("#1a73e8", "rgb(...)"): nothing longer is one.
constexpr std::size_t kColorMax = 64;

IpcError field_refused(std::string_view key, std::string_view field) {
  return IpcError::validation_with_detail(std::string(key), std::string(field));
}

std::optional<IpcError> email_refused(std::string_view email) {
  if (email.size() > kAddressMax || mail::compose::address_fault(email))
    return field_refused("error.validation.invalid_email", "email");
  return std::nullopt;
}

std::optional<IpcError> port_refused(std::string_view field, std::int64_t port) {
  if (port < 1 || port > 65535) return field_refused("error.validation.invalid_port", field);
  return std::nullopt;
}

// Only these two modes are spoken by the IMAP and SMTP clients; anything else would connect otherwise than the
// user chose (IMAP would fall back to TLS, SMTP would refuse at every send).
std::optional<IpcError> security_refused(std::string_view field, std::string_view security) {
  if (security != "tls" && security != "starttls") return field_refused("error.validation.unsupported_security", field);
  return std::nullopt;
}

// The host's form is the manager's own check on every host it stores; the length is the form's.
std::optional<IpcError> host_refused(std::string_view field, std::string_view host) {
  if (host.size() > kHostMax) return field_refused("error.validation.invalid_host", field);
  return std::nullopt;
}

// The user's own text otherwise: the page and the other devices read it back as it is, so only what no page shows
// is refused.
std::optional<IpcError> color_refused(std::string_view color) {
  if (color.size() > kColorMax || account::form_text::holds_control_character(color))
    return field_refused("error.validation.invalid_color", "color");
  return std::nullopt;
}

// The first refusal of a list of checks, in the form's order.
template <typename... Checks>
std::optional<IpcError> first_of(Checks&&... checks) {
  std::optional<IpcError> out;
  ((out ? void() : void(out = checks())), ...);
  return out;
}

}  // namespace

std::optional<IpcError> refused(const account::models::CreateAccountRequest& r) {
  return first_of([&] { return email_refused(r.email); }, [&] { return host_refused("imap_host", r.imap_host); },
                  [&] { return port_refused("imap_port", r.imap_port); },
                  [&] { return security_refused("imap_security", r.imap_security); },
                  [&] { return host_refused("smtp_host", r.smtp_host); },
                  [&] { return port_refused("smtp_port", r.smtp_port); },
                  [&] { return security_refused("smtp_security", r.smtp_security); });
}

std::optional<IpcError> refused(const account::models::UpdateAccountRequest& r) {
  auto when = [](const auto& value, auto check) {
    return [&value, check] { return value ? check(*value) : std::optional<IpcError>{}; };
  };
  return first_of(when(r.email, email_refused), when(r.color, color_refused),
                  when(r.imap_host, [](std::string_view h) { return host_refused("imap_host", h); }),
                  when(r.imap_port, [](std::int64_t p) { return port_refused("imap_port", p); }),
                  when(r.imap_security, [](std::string_view s) { return security_refused("imap_security", s); }),
                  when(r.smtp_host, [](std::string_view h) { return host_refused("smtp_host", h); }),
                  when(r.smtp_port, [](std::int64_t p) { return port_refused("smtp_port", p); }),
                  when(r.smtp_security, [](std::string_view s) { return security_refused("smtp_security", s); }));
}

// The port and the host keep the check's own answer (a result naming the key, before any connection); the
// security mode is refused here because the IMAP branch would otherwise try TLS for a mode the user did not pick.
std::optional<IpcError> refused(const account::models::TestConnectionRequest& r) {
  return security_refused("security", r.security);
}

}  // namespace brimlet::commands::account_fields
