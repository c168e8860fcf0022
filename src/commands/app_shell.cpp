// Commands of the application shell itself.
#include "commands/areas.h"

namespace brimlet::commands {

void register_app_shell(Registry& registry) {
  registry.add_sync("greet", {required("name", ArgType::string)}, [](const CallContext&, const Args& args) -> Outcome {
    return nlohmann::json("Hello, " + args.string("name") + "! Welcome to Brimlet.");
  });
}

}  // namespace brimlet::commands
