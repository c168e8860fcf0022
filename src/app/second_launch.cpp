/*
 * Records a later launch's arguments, written as JSON text, and its working folder in the log,
 * then passes both on to the startup input gate unchanged.
 */
#include "app/second_launch.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "platform/ipc_protocol.h"
#include "startup_input/gate.h"

namespace brimlet::app {

void handle_second_launch(const platform::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
  logging::info("brimlet_desktop_lib::single_instance", "[single-instance] 두 번째 실행 인자 수신: args={} cwd={}",
                platform::ipc::to_text(nlohmann::json(args)), cwd);
  startup_input::handle_second_launch(app, args, cwd);
}

}  // namespace brimlet::app
