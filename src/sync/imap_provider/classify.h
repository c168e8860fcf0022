#pragma once
// The vocabulary of IMAP-side failure texts. Every synchronisation path, the IDLE task and the connection test
// decide what a failure means by these four questions, so their phrase lists are shared, not per caller. Each
// test folds ASCII capitals only (server texts may carry other bytes) and matches a phrase anywhere in the text.
#include <string_view>

namespace brimlet::sync::imap_provider {

// Wrong credentials. A temporary refusal is never one, even when it also says "authentication failed".
bool is_auth_failure_message(std::string_view text);
// The server refused for now ("temporarily", "[INUSE]", "try again", ...).
bool is_transient_server_rejection(std::string_view text);
// The network or the TLS layer failed, not the server's judgement.
bool is_transport_failure_message(std::string_view text);
// The server has too many connections of the user open.
bool is_connection_limit_message(std::string_view text);

}  // namespace brimlet::sync::imap_provider
