/*
 * Builds constant tables of request keys at compile time; nothing here runs per request. For a new
 * account, two name lists pass through one builder that gives each position its type, note and
 * example, and the results are joined behind the address and display name. The other requests are
 * flat tables. A key's type and whether it is required must agree with the reader of the same
 * record, since the two are written separately.
 */
#pragma once
// The keys of the account and sign-in requests (read by src/account's and the sign-in commands' readers), declared
// for the argument check and the command reference.
#include "commands/args.h"

namespace brimlet::commands::records {

// Shared by the security keys as a note; the type stays a plain string.
inline constexpr std::string_view kSecurity = "tls or starttls";

// The five keys of one server of a new account (`imap_host` ... `imap_password`), named with its prefix.
struct ServerKeys {
  // Wrapped in a struct because a function cannot return a bare array.
  Param keys[5];
};

// Position decides meaning: host, port, security, username, password. Swapping two names would,
// for instance, declare the port as a string. The reference to an array of exactly five makes a
// list of another length fail to compile. `host` and `port` are JSON texts, so the host brings its
// own quotes and the port has none.
constexpr ServerKeys server_keys(const std::string_view (&names)[5], std::string_view host, std::string_view port) {
  return {{required(names[0], ArgType::string).with_example(host),
           required(names[1], ArgType::integer).with_example(port),
           required(names[2], ArgType::string).with_note(kSecurity).with_example(R"("tls")"),
           required(names[3], ArgType::string).with_example(R"("ada@example.com")"),
           required(names[4], ArgType::string)
               .with_note("stored in the database, encrypted under a key bound to this machine")
               .with_example(R"("secret")")}};
}

// The order must match the positions server_keys reads.
inline constexpr std::string_view kImapNames[] = {"imap_host", "imap_port", "imap_security", "imap_username",
                                                  "imap_password"};
inline constexpr std::string_view kSmtpNames[] = {"smtp_host", "smtp_port", "smtp_security", "smtp_username",
                                                  "smtp_password"};
// The examples are the usual ports for mail over TLS, 993 for IMAP and 465 for SMTP, in line with
// the "tls" example.
inline constexpr ServerKeys kImapServer = server_keys(kImapNames, R"("imap.example.com")", "993");
inline constexpr ServerKeys kSmtpServer = server_keys(kSmtpNames, R"("smtp.example.com")", "465");

// Twelve keys, 2 + 5 + 5, all required: a new account must describe both servers in full.
inline constexpr auto kCreateAccount = join({required("email", ArgType::string).with_example(R"("ada@example.com")"),
                                             required("display_name", ArgType::string).with_example(R"("Ada")")},
                                            kImapServer.keys, kSmtpServer.keys);

// Every key is optional, so a request with `color` alone passes the check. The server keys are
// written out again because server_keys marks its five as required, which would force a full
// server description on each update.
inline constexpr Param kUpdateAccount[] = {
    optional("email", ArgType::string),
    optional("display_name", ArgType::string).with_example(R"("Ada L.")"),
    optional("color", ArgType::string).with_note("#RRGGBB"),
    optional("calendar_sync_enabled", ArgType::boolean),
    optional("contact_sync_enabled", ArgType::boolean),
    optional("mail_sync_enabled", ArgType::boolean),
    optional("todo_sync_enabled", ArgType::boolean),
    optional("imap_host", ArgType::string),
    optional("imap_port", ArgType::integer),
    optional("imap_security", ArgType::string).with_note(kSecurity),
    optional("imap_username", ArgType::string),
    optional("imap_password", ArgType::string),
    optional("smtp_host", ArgType::string),
    optional("smtp_port", ArgType::integer),
    optional("smtp_security", ArgType::string).with_note(kSecurity),
    optional("smtp_username", ArgType::string),
    optional("smtp_password", ArgType::string),
};

// Describes one server per request, hence names without a prefix; `server_type` tells which kind
// it is. Testing both servers of an account takes two requests.
inline constexpr Param kTestConnection[] = {
    required("host", ArgType::string).with_example(R"("imap.example.invalid")"),
    required("port", ArgType::integer).with_example("993"),
    required("security", ArgType::string).with_note(kSecurity).with_example(R"("tls")"),
    required("username", ArgType::string).with_example(R"("ada@example.com")"),
    required("password", ArgType::string).with_example(R"("secret")"),
    required("server_type", ArgType::string).with_note("imap or smtp").with_example(R"("imap")"),
};

// The sign-in requests' readers also take the values in field order (an array), so these records declare the keys
// for the reference and the sweep while the readers check them.
inline constexpr Param kLogin[] = {
    required("email", ArgType::string).with_example(R"("ada@example.com")"),
    required("password", ArgType::string)
        .with_note("empty: the password stored for the account, when it is signed in again")
        .with_example(R"("secret")"),
    optional("reauth", ArgType::boolean).with_note("true: signs an existing account in again"),
    optional("smtp_password", ArgType::string).with_note("absent or empty: the IMAP password"),
};

// Names the account by id where kLogin uses the address. A missing `smtp_password` also differs:
// here it means the stored one, in kLogin the IMAP password, so the notes are not interchangeable.
inline constexpr Param kReauthAccount[] = {
    required("account_id", ArgType::string),
    required("password", ArgType::string).with_note("empty: the stored password").with_example(R"("secret")"),
    optional("smtp_password", ArgType::string).with_note("absent or empty: the stored one"),
};

// Has no password key, as the sign-in happens at the provider. Only the address is required; a
// request with nothing else is complete.
inline constexpr Param kStartOAuthLogin[] = {
    required("email", ArgType::string).with_example(R"("ada@example.com")"),
    optional("provider", ArgType::string).with_note("gmail or quorvane; absent: as the backend names the address"),
    optional("sub_add", ArgType::boolean).with_note("true: adds a sub account beside the main one"),
    optional("reauth", ArgType::boolean).with_note("true: signs an existing account in again"),
};

}  // namespace brimlet::commands::records
