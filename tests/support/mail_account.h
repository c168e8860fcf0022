#pragma once
// An IMAP account in the database of a program instance run in a Sandbox, as the account commands leave one: a
// password login over implicit TLS, the password sealed with the instance's machine key. Only mail is synchronised
// (calendars, contacts and tasks are switched off). Written while the instance is stopped.
#include <string>

#include "support/app_sandbox.h"

namespace brimlet::testing {

struct ImapAccountRows {
  std::string id;
  std::string user;      // the IMAP login; also the account's e-mail before "@example.test"
  std::string password;
  int port = 0;          // implicit TLS on 127.0.0.1
};

// Its assertions end only this function: callers wrap it in ASSERT_NO_FATAL_FAILURE.
void write_imap_account(const Sandbox& sandbox, const ImapAccountRows& account);

}  // namespace brimlet::testing
