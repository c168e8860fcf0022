#pragma once
// One frame to the running program on a connection of its own, answered within a limit: what a page's call and
// a greeting sampled beside it see, without a client process between.
#include <chrono>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ipc_client.h"
#include "support/app_sandbox.h"

namespace brimlet::testing {

// The answer line as the program wrote it, or the reason there was none.
inline std::expected<std::string, std::string> socket_call_line(const Sandbox& sandbox, const std::string& command,
                                                                const nlohmann::json& args,
                                                                std::chrono::milliseconds limit) {
  auto client = platform::ipc::IpcClient::connect(sandbox.socket());
  if (!client) return std::unexpected(client.error().message);
  client->set_receive_limit(limit);
  auto sent = client->send(nlohmann::json{{"id", 1}, {"cmd", command}, {"args", args}}.dump() + "\n");
  if (!sent) return std::unexpected(sent.error());
  auto line = client->read_line();
  if (!line) return std::unexpected(line.error());
  return std::move(*line);
}

// The same, read.
inline std::expected<nlohmann::json, std::string> socket_call(const Sandbox& sandbox, const std::string& command,
                                                              const nlohmann::json& args,
                                                              std::chrono::milliseconds limit) {
  auto line = socket_call_line(sandbox, command, args, limit);
  if (!line) return std::unexpected(line.error());
  return nlohmann::json::parse(*line);
}

}  // namespace brimlet::testing
