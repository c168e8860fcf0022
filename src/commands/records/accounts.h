#pragma once
// The keys of the account requests (read by src/account's readers), declared for the argument check and the
// command reference.
#include "commands/args.h"

namespace brimlet::commands::records {

inline constexpr std::string_view kSecurity = "tls or starttls";

// The five keys of one server of a new account (`imap_host` ... `imap_password`), named with its prefix.
struct ServerKeys {
  Param keys[5];
};

constexpr ServerKeys server_keys(const std::string_view (&names)[5], std::string_view host, std::string_view port) {
  return {{required(names[0], ArgType::string).with_example(host),
           required(names[1], ArgType::integer).with_example(port),
           required(names[2], ArgType::string).with_note(kSecurity).with_example(R"("tls")"),
           required(names[3], ArgType::string).with_example(R"("ada@example.com")"),
           required(names[4], ArgType::string)
               .with_note("kept in the credential store, never in the database")
               .with_example(R"("secret")")}};
}

inline constexpr std::string_view kImapNames[] = {"imap_host", "imap_port", "imap_security", "imap_username",
                                                  "imap_password"};
inline constexpr std::string_view kSmtpNames[] = {"smtp_host", "smtp_port", "smtp_security", "smtp_username",
                                                  "smtp_password"};
inline constexpr ServerKeys kImapServer = server_keys(kImapNames, R"("imap.example.invalid")", "993");
inline constexpr ServerKeys kSmtpServer = server_keys(kSmtpNames, R"("smtp.example.invalid")", "465");

inline constexpr auto kCreateAccount = join({required("email", ArgType::string).with_example(R"("ada@example.com")"),
                                             required("display_name", ArgType::string).with_example(R"("Ada")")},
                                            kImapServer.keys, kSmtpServer.keys);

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

inline constexpr Param kTestConnection[] = {
    required("host", ArgType::string).with_example(R"("imap.example.invalid")"),
    required("port", ArgType::integer).with_example("993"),
    required("security", ArgType::string).with_note(kSecurity).with_example(R"("tls")"),
    required("username", ArgType::string).with_example(R"("ada@example.com")"),
    required("password", ArgType::string).with_example(R"("secret")"),
    required("server_type", ArgType::string).with_note("imap or smtp").with_example(R"("imap")"),
};

}  // namespace brimlet::commands::records
