#pragma once
// An uploaded copy whose server UID could not be written on its membership: the folder's generation was not
// stored yet (its first synchronisation had selected the folder but not recorded the generation) or is another
// one. A synchronisation that selected the folder before the upload does not see the copy either, so without
// help the membership stays without its UID until the account's next round. One more pass over the folder,
// queued behind any pass under way, selects after the upload and claims the waiting membership by its
// Message-ID; the message then converges as if the upload had written the UID itself.
#include <string>

#include "db/pool.h"

namespace brimlet::mail::op_queue {

// Returns at once; the pass runs on the account's cancellation token and logs its own failures.
void spawn_copy_resync(db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
                       std::string local_message_id);

}  // namespace brimlet::mail::op_queue
