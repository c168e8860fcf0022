// The viewer window commands. The identifiers are not looked up: the page reports what it cannot load.
#include "commands/areas.h"
#include "commands/message_viewer/viewer_window.h"
#include "commands/window_host.h"
#include "logging/log.h"

namespace brimlet::commands {
namespace {

// Two commands open a viewer window, one for a single message and one for a thread with a message
// in focus. Each logs its identifiers, refuses blank ones, derives a window label and a page URL
// from them and hands both to open_viewer_window, which decides between reusing and building a
// window. This constant is the log target of both.
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::message_viewer";

// True for an empty text as well, since the search then finds nothing: "" and " \t" are blank, "
// a" is not because the search stops at index 1.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

Outcome answer(const std::expected<void, error::IpcError>& opened) {
  if (!opened) return fail(opened.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_message_viewer(Registry& registry) {
  registry.add_async("open_message_viewer_window", {required("messageId", ArgType::string)},
                     [](CallContext call, Args args) -> asio::awaitable<Outcome> {
                       const std::string id = args.string("messageId");
                       logging::debug(kTarget, "[IPC open_message_viewer_window] message_id={}", id);
                       // Has to come before the label is made: an empty id would still give a
                       // usable label, the bare "message-viewer-", and so open a window for no
                       // message.
                       if (blank(id)) co_return fail(error::IpcError::validation("error.internal.unknown"));
                       desktop::WindowHost host = window_host(call);
                       std::string label = message_viewer::message_viewer_label(id);
                       std::string url = message_viewer::message_viewer_url(id);
                       auto opened = co_await message_viewer::open_viewer_window(std::move(host), std::move(label),
                                                                                 std::move(url));
                       co_return answer(opened);
                     });
  registry.add_async(
      "open_thread_viewer_window",
      {required("threadId", ArgType::string), required("folderId", ArgType::string),
       required("focusMessageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        const std::string thread = args.string("threadId");
        const std::string folder = args.string("folderId");
        const std::string focus = args.string("focusMessageId");
        logging::debug(kTarget, "[IPC open_thread_viewer_window] thread_id={} folder_id={} focus_message_id={}",
                       thread, folder, focus);
        // One blank identifier is enough to refuse the call, before any window work starts.
        if (blank(thread) || blank(folder) || blank(focus))
          co_return fail(error::IpcError::validation("error.internal.unknown"));
        desktop::WindowHost host = window_host(call);
        // The label takes the folder first, the URL the thread first; all are plain texts, so the
        // compiler does not notice a swap. The focus message is not part of the label: asking for
        // the same thread and folder with another focus finds the window already open.
        std::string label = message_viewer::thread_viewer_label(folder, thread);
        std::string url = message_viewer::thread_viewer_url(thread, folder, focus);
        auto opened =
            co_await message_viewer::open_viewer_window(std::move(host), std::move(label), std::move(url));
        co_return answer(opened);
      });
}

}  // namespace brimlet::commands
