#pragma once
// The scheduled-send command bodies run as the dispatcher runs them (arguments checked first), with the process's
// backend client, against the fake's schedule-send service under "/schedule". The main account "acc-1" has a
// backend pair; "sub-1" is a sub account.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/app_state.h"
#include "commands/outcome.h"
#include "commands/registry.h"
#include "integration/auth_session/session_env.h"

namespace brimlet::testing {

class ScheduledSendTest : public SessionTest {
 protected:
  ScheduledSendTest();

  // `repeated`: the JSON Pointers of keys the frame wrote twice, as the frame reader notes them.
  commands::Outcome call(const std::string& name, nlohmann::json args, std::vector<std::string> repeated = {});
  // The error's message key and detail of a failed call ("" when it succeeded).
  static std::string key_of(const commands::Outcome& outcome);
  static std::string detail_of(const commands::Outcome& outcome);
  // Requests the fake's schedule-send service received.
  std::vector<FakeRequest> service_requests() const;
  void seed(const std::string& id, const std::string& eml, nlohmann::json fields = nlohmann::json::object());
  nlohmann::json service_state() const;
  void policy_mail_off();

  static const std::filesystem::path& data_root();
  FakeTokens pair;
  std::shared_ptr<app::AppState> state;
  commands::Registry registry;
};

// A small message with one attachment.
std::string sample_eml(const std::string& subject = "Hello");

}  // namespace brimlet::testing
