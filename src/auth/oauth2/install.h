#pragma once
// Puts the token store behind the interfaces that lower libraries call: the mail side's token source (IMAP and
// SMTP XOAUTH2) and the backend registration's read of the stored suite token. Events of a refused renewal go
// through the process-wide application handle.
namespace brimlet::auth::oauth2 {

void install_token_services();

}  // namespace brimlet::auth::oauth2
