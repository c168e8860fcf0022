#include "app/close_to_hide.h"

#include <string>

#include "logging/log.h"

namespace brimlet::app {

void attach_close_to_hide(const platform::AppHandle& app, std::string_view label) {
  app.prevent_close(label, true);
  app.on_window_event(label, [handle = platform::AppHandle(app), label = std::string(label)](platform::WindowEvent event) mutable {
    if (event != platform::WindowEvent::close_requested) return;
    // A window that cannot be hidden stays as it is; the close is still not carried out.
    if (auto hidden = handle.hide_window(label); !hidden)
      logging::debug("brimlet_desktop_lib::app", "[setup] {} 창 숨김 실패: {}", label, hidden.error());
  });
}

}  // namespace brimlet::app
