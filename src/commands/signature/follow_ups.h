#pragma once
// The signature synchronisation as the backend session's follow-up after a sign-in or when an account's identity
// becomes its own; the follow-ups of other subsystems stay whatever was installed before.
namespace brimlet::commands::signature {

void install_signature_follow_up();

}  // namespace brimlet::commands::signature
