#pragma once
// The IDLE task's neighbours as far as the mail synchronisation provides them: sessions, the INBOX pass, header
// fetch and save, the cursor, bodies, flags and the removal window. The operation queue, the outbox and new-mail
// notices stay with the neighbours that were installed before.
#include <memory>

#include "mail/idle/neighbours.h"

namespace brimlet::sync::imap_provider {

std::shared_ptr<mail::idle::IdleNeighbours> sync_idle_neighbours(std::shared_ptr<mail::idle::IdleNeighbours> others);

}  // namespace brimlet::sync::imap_provider
