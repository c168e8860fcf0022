#pragma once
// The organising commands' services for one call: the database, the windows, the queue's kick and the
// neighbours they lean on (the sent-draft clean-up of the sending pipeline).
#include "commands/mail/context.h"
#include "commands/registry.h"

namespace brimlet::commands {

mail::OrganiseContext organise_context(const CallContext& call);

}  // namespace brimlet::commands
