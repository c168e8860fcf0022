#pragma once
// Hands the drafts' services to the parts of the program that reach them through seams: the exit path (the count
// of running pushes and the wait for them), the sync rounds (the drafts waiting for a push, the due ones, one
// push) and the rounds' sweep and the delete command (the removal of a sent or failed message's server draft).
// Called once by the setup hook.
namespace brimlet::mail::outbox {

void install_drafts_wiring();

}  // namespace brimlet::mail::outbox
