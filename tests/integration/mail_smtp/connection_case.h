#pragma once
// One connection test as the loopback servers answer it: the request as alice, and the message key it must come
// back with. Whether the servers' certificate is trusted is a property of the run, not of the case.
#include <string>

namespace brimlet::testing {

struct ConnectionCase {
  std::string name;
  std::string type;  // "imap" or "smtp"
  int port;
  std::string security;
  std::string password;
  std::string key;

  // Success keys are the form's own texts; every failure is an error key.
  bool succeeds() const { return key.starts_with("settings:"); }
};

}  // namespace brimlet::testing
