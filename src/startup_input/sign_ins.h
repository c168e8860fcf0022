#pragma once
// The pending sign-ins of the browser flow: the flow's "state" value mapped to the sender on which its callback
// delivers either the authorisation code or a failure text. The sign-in flow inserts; the callback removes.
#include <expected>
#include <map>
#include <mutex>
#include <string>

#include "rt/oneshot.h"

namespace brimlet::startup_input {

using SignInResult = std::expected<std::string, std::string>;

struct PendingSignIns {
  std::mutex mutex;
  std::map<std::string, rt::OneshotSender<SignInResult>> by_state;
};

}  // namespace brimlet::startup_input
