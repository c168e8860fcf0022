#pragma once
// The keys of the account requests (read by src/account's readers), declared for the argument check and the
// command reference.
#include "commands/args.h"

namespace brimlet::commands::records {

inline constexpr std::string_view kSecurity = "tls or starttls";

inline constexpr Param kCreateAccount[] = {
    required("email", ArgType::string).with_example(R"("ada@example.com")"),
    required("display_name", ArgType::string).with_example(R"("Ada")"),
    required("imap_host", ArgType::string).with_example(R"("imap.example.invalid")"),
    required("imap_port", ArgType::integer).with_example("993"),
    required("imap_security", ArgType::string).with_note(kSecurity).with_example(R"("tls")"),
    required("imap_username", ArgType::string).with_example(R"("ada@example.com")"),
    required("imap_password", ArgType::string)
        .with_note("kept in the credential store, never in the database")
        .with_example(R"("secret")"),
    required("smtp_host", ArgType::string).with_example(R"("smtp.example.invalid")"),
    required("smtp_port", ArgType::integer).with_example("465"),
    required("smtp_security", ArgType::string).with_note(kSecurity).with_example(R"("tls")"),
    required("smtp_username", ArgType::string).with_example(R"("ada@example.com")"),
    required("smtp_password", ArgType::string)
        .with_note("kept in the credential store, never in the database")
        .with_example(R"("secret")"),
};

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
