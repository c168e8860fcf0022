#pragma once
// Reading a SELECT answer into the numbers the synchronisation works with, without I/O.
#include "mail/imap_client/caps.h"
#include "mail/imap_client/session.h"

namespace brimlet::mail::imap_client {

// EXISTS from the untagged data, UIDVALIDITY, UIDNEXT and HIGHESTMODSEQ from the response codes (untagged OK or
// the completion); absent numbers stay empty, EXISTS 0.
MailboxStatus mailbox_status_from(const CommandReply& reply);

}  // namespace brimlet::mail::imap_client
