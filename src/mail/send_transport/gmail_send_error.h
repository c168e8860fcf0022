#pragma once
// The send pipeline's view of a failed Gmail send. The kind decides whether a retry may send again: no connection
// (connect, token_refresh) means nothing left; a transfer that broke off after the request was under way
// (transport) or a 2xx answer that could not be read (parse: Gmail took the message) leaves the outcome unknown.
#include "gmail/error.h"
#include "mail/send_transport/send_transport.h"

namespace brimlet::mail::send_transport {

GmailSendError gmail_send_error(const gmail::GmailError& error);

}  // namespace brimlet::mail::send_transport
