// Remote images: the session token the web UI puts into every img-proxy URL it builds.
#include "commands/areas.h"
#include "image_proxy/protocol.h"

namespace brimlet::commands {

void register_remote_images(Registry& registry) {
  registry.add_sync("get_image_proxy_token", {}, [](const CallContext&, const Args&) -> Outcome {
    return nlohmann::ordered_json(image_proxy::protocol::session_token());
  });
}

}  // namespace brimlet::commands
