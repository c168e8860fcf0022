#pragma once
// Makes this synchroniser the one the rest of the program calls: the session connector of the pool and the IDLE
// tasks, the folder catalogue and folder pass of the orchestration, and the synchronisation steps of IDLE.
namespace brimlet::sync::imap_provider {

void install_imap_sync();

}  // namespace brimlet::sync::imap_provider
