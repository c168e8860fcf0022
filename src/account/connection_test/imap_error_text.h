#pragma once
// Classifiers of IMAP error texts: each lower-cases the ASCII letters of the text and looks for its phrases.
// They belong with the IMAP mailbox synchronisation, which does not exist yet; the connection test is their only
// user so far.
#include <string_view>

namespace brimlet::account::connection_test {

bool is_transport_failure_message(std::string_view text);
bool is_transient_server_rejection(std::string_view text);
bool is_connection_limit_message(std::string_view text);

}  // namespace brimlet::account::connection_test
