// Commands of the desktop integration area.
#include "commands/areas.h"
#include "commands/default_app/default_app.h"
#include "commands/launch_at_login/launch_at_login.h"
#include "commands/mail/download_dir_commands.h"
#include "commands/problem_report/problem_report.h"
#include "commands/window/window_commands.h"
#include "logging/frontend_event.h"

namespace brimlet::commands {

// Collects the desktop area's commands in one registry: five come from their own register
// functions, and the page's log event is small enough to be registered here.
void register_desktop(Registry& registry) {
  register_window_commands(registry);
  register_launch_at_login(registry);
  register_default_app(registry);
  register_download_directory(registry);
  register_problem_report(registry);
  // All three strings are required, so the argument check refuses an incomplete call before the
  // lambda reads them. The answer is a JSON null, which still counts as success.
  registry.add_sync("report_frontend_event",
                    {required("level", ArgType::string), required("message", ArgType::string),
                     required("windowLabel", ArgType::string)},
                    [](const CallContext&, const Args& args) -> Outcome {
                      logging::report_frontend_event(args.string("level"), args.string("message"),
                                                     args.string("windowLabel"));
                      return nlohmann::json(nullptr);
                    });
}

}  // namespace brimlet::commands
