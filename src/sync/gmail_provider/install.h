#pragma once
// Wires the Gmail account synchronisation into the orchestration's seams at start: the account pass of the mail
// round and the sync commands, and the label discovery of a new account.
namespace brimlet::sync::gmail_provider {

void install_gmail_sync();

}  // namespace brimlet::sync::gmail_provider
