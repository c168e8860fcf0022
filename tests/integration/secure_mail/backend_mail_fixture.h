#pragma once
// The large-attachment, secure-mail and read-receipt command bodies run as the dispatcher runs them (arguments
// checked first), with the process's backend client, against the fake's "/storage", "/secure" and "/receipt"
// services. The main account "acc-1" has a backend pair; "sub-1" is a sub account. Files the user may attach lie
// in the data root's attachments folder.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/outcome.h"
#include "commands/registry.h"
#include "integration/auth_session/session_env.h"

namespace brimlet::testing {

class BackendMailTest : public SessionTest {
 protected:
  BackendMailTest();
  ~BackendMailTest() override;

  commands::Outcome call(const std::string& name, nlohmann::json args);
  // The call started on the process runtime; its outcome later.
  std::future<commands::Outcome> start_call(const std::string& name, nlohmann::json args);
  static std::string key_of(const commands::Outcome& outcome);
  static std::string detail_of(const commands::Outcome& outcome);
  // Requests under one service prefix ("/storage/", "/secure/", "/receipt/").
  std::vector<FakeRequest> requests_under(const std::string& prefix) const;
  nlohmann::json services_state() const;
  void policy_mail_off();

  // A file in the attachments folder (the user may attach it), `size` bytes of a repeating pattern.
  std::filesystem::path attachable(const std::string& name, std::uint64_t size);
  static const std::filesystem::path& data_root();
  static std::filesystem::path attachments_root() { return data_root() / "attachments"; }

  struct Progress {
    std::uint32_t percent;
    std::uint64_t uploaded, total;
  };
  std::vector<Progress> progress_of(const std::string& upload_key) const;

  FakeTokens pair;
  std::shared_ptr<app::AppState> state;
  commands::Registry registry;

 private:
  struct Heard {
    std::mutex mutex;
    std::vector<std::pair<std::string, Progress>> events;
  };
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  platform::ListenerId listener_{};
};

// SHA-256 of a file in hex, read in pieces.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace brimlet::testing
