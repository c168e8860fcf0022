#pragma once
// Puts the Google Calendar and Tasks passes and the first discovery's calendar list into the sync round's
// neighbours.
namespace brimlet::calendar::google_sync {
void install_sync_neighbours();
}  // namespace brimlet::calendar::google_sync
