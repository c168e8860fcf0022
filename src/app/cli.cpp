/*
 * Implements the command-line clients as short conversations over the running instance's IPC
 * socket. The call and load clients check their words first, build one frame and leave the
 * connection, the answer and the exit status to answer_to_stdout. The events client keeps its
 * connection open and copies lines until reading fails. Results go to standard output and messages
 * to standard error, so a script can read the two apart.
 */
#include "app/cli.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "json_input/json_input.h"
#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"

namespace brimlet::app {
namespace {

namespace ipc = platform::ipc;

// Without a client, `exit_code` is the status the process should end with; with one, it is kExitOk
// and not consulted.
struct Connected {
  std::optional<ipc::IpcClient> client;
  int exit_code = kExitOk;
};

// Prints the reason itself, so callers only return the status. Only a connect failure of kind
// no_instance gives 2; an unusable runtime folder or another connect failure gives 1.
Connected connect_to_instance() {
  auto runtime = platform::runtime_dir();
  if (!runtime) {
    std::cerr << "brimlet: " << runtime.error() << '\n';
    return {std::nullopt, kExitFailed};
  }
  auto client = ipc::IpcClient::connect(platform::ipc_socket_path(*runtime));
  if (!client) {
    if (client.error().kind == ipc::ConnectFailure::no_instance) {
      std::cerr << "brimlet: no running instance\n";
      return {std::nullopt, kExitNoInstance};
    }
    std::cerr << "brimlet: " << client.error().message << '\n';
    return {std::nullopt, kExitFailed};
  }
  return {std::move(*client), kExitOk};
}

// One request to the running instance: the answer's value goes to standard output, a refusal's to standard error
// with the failure status.
int answer_to_stdout(std::string_view frame) {
  auto connected = connect_to_instance();
  if (!connected.client) return connected.exit_code;
  auto& client = *connected.client;
  if (auto sent = client.send(frame); !sent) {
    std::cerr << "brimlet: " << sent.error() << '\n';
    return kExitFailed;
  }
  auto line = client.read_line();
  if (!line) {
    std::cerr << "brimlet: " << line.error() << '\n';
    return kExitFailed;
  }
  auto answer = ipc::parse_answer(*line);
  if (!answer) {
    std::cerr << "brimlet: unreadable answer\n";
    return kExitFailed;
  }
  if (answer->ok) {
    std::cout << ipc::to_text(answer->value) << std::endl;
    return kExitOk;
  }
  std::cerr << ipc::to_text(answer->value) << std::endl;
  return kExitFailed;
}

}  // namespace

// Wrong usage and bad JSON are found before connecting, so they give 1 even when no instance runs.
// Left-out arguments are sent as an empty object.
int run_call_client(std::span<const std::string> args) {
  if (args.empty() || args.size() > 2) {
    std::cerr << "usage: brimlet call CMD [JSON]\n";
    return kExitFailed;
  }
  nlohmann::json call_args = nlohmann::json::object();
  if (args.size() == 2) {
    call_args = json_input::parse_or_discarded(args[1]);
    if (call_args.is_discarded()) {
      std::cerr << "brimlet: the arguments are not valid JSON\n";
      return kExitFailed;
    }
  }
  // The id can be fixed at 1 because the connection carries a single request.
  return answer_to_stdout(ipc::call_frame(1, args[0], call_args));
}

int run_load_client(std::span<const std::string> args) {
  // One word is a plain load and three need "--body" in the middle; two words, such as a URL and
  // "--body" without a file, end in the usage text.
  const bool with_body = args.size() == 3 && args[1] == "--body";
  if (!(args.size() == 1 || with_body)) {
    std::cerr << "usage: brimlet load URL [--body FILE]\n";
    return kExitFailed;
  }
  std::optional<std::string> body;
  if (with_body) {
    std::ifstream file(args[2], std::ios::binary);
    if (!file) {
      std::cerr << "brimlet: cannot read " << args[2] << '\n';
      return kExitFailed;
    }
    // An empty file gives an empty body, which is not the same as no body. Binary mode keeps the
    // bytes unchanged.
    body.emplace(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return answer_to_stdout(ipc::load_frame(1, args[0], body));
}

int run_events_client() {
  auto connected = connect_to_instance();
  if (!connected.client) return connected.exit_code;
  auto& client = *connected.client;
  if (auto sent = client.send(ipc::subscribe_frame(1)); !sent) {
    std::cerr << "brimlet: " << sent.error() << '\n';
    return kExitFailed;
  }
  auto first = client.read_line();
  // A failed read and an unreadable line both become an empty answer, so they share the message
  // for a refusal.
  auto answer = first ? ipc::parse_answer(*first) : std::nullopt;
  if (!answer || !answer->ok) {
    std::cerr << "brimlet: the instance refused the subscription\n";
    return kExitFailed;
  }
  // Event lines are passed through as the instance wrote them; flushed one by one so that a reader sees each
  // event as it comes.
  for (;;) {
    auto line = client.read_line();
    // Once subscribed, a failed read is the normal end and counts as success.
    if (!line) return kExitOk;
    std::cout << *line << std::endl;
  }
}

}  // namespace brimlet::app
