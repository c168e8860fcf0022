#include "crash_reporting/scrub.h"

#include <nlohmann/json.hpp>

#include "logging/redact.h"

namespace brimlet::crash_reporting {
namespace {

void scrub_member(nlohmann::json& object, const char* name) {
  if (!object.is_object()) return;
  auto it = object.find(name);
  if (it != object.end()) scrub_value(*it);
}

void scrub_frames(nlohmann::json& stacktrace) {
  if (!stacktrace.is_object()) return;
  auto frames = stacktrace.find("frames");
  if (frames == stacktrace.end() || !frames->is_array()) return;
  for (auto& frame : *frames) {
    if (!frame.is_object()) continue;
    for (const char* path_member : {"package", "filename", "abs_path", "module"}) {
      auto it = frame.find(path_member);
      if (it != frame.end() && it->is_string()) *it = bare_file_name(it->get_ref<const std::string&>());
    }
    scrub_member(frame, "function");
    scrub_member(frame, "vars");
  }
}

// Members of a device or OS context that name this machine rather than describe it.
constexpr const char* kMachineNames[] = {"name", "host_name", "hostname", "server_name", "computer_name"};

void scrub_contexts(nlohmann::json& contexts) {
  if (!contexts.is_object()) return;
  for (auto& [kind, context] : contexts.items()) {
    if (!context.is_object()) continue;
    if (kind == "device" || kind == "os") {
      for (const char* name : kMachineNames) {
        // The OS's "name" is its kind ("Linux"); only the device's names the machine.
        if (kind == "os" && std::string_view(name) == "name") continue;
        context.erase(name);
      }
    }
    scrub_value(context);
  }
}

}  // namespace

void scrub_in_place(std::string& text) {
  std::string redacted;
  if (logging::redact::redact_to(text, redacted)) text = std::move(redacted);
}

void scrub_value(nlohmann::json& value) {
  if (value.is_string()) {
    scrub_in_place(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) scrub_value(element);
  }
}

void scrub_breadcrumb(nlohmann::json& breadcrumb) {
  if (!breadcrumb.is_object()) return;
  auto message = breadcrumb.find("message");
  if (message != breadcrumb.end() && message->is_string()) scrub_in_place(message->get_ref<std::string&>());
  auto data = breadcrumb.find("data");
  if (data != breadcrumb.end() && data->is_object()) {
    for (auto& entry : *data) scrub_value(entry);
  }
}

void scrub_event(nlohmann::json& event) {
  if (!event.is_object()) return;
  event.erase("server_name");
  if (auto message = event.find("message"); message != event.end()) {
    // Either the plain text or the protocol's {"formatted": ..., "message": ..., "params": [...]}.
    scrub_value(*message);
  }
  if (auto entry = event.find("logentry"); entry != event.end() && entry->is_object()) {
    scrub_member(*entry, "message");
    scrub_member(*entry, "formatted");
    scrub_member(*entry, "params");
  }
  if (auto exception = event.find("exception"); exception != event.end() && exception->is_object()) {
    if (auto values = exception->find("values"); values != exception->end() && values->is_array()) {
      for (auto& item : *values) {
        if (!item.is_object()) continue;
        scrub_member(item, "value");
        if (auto trace = item.find("stacktrace"); trace != item.end()) scrub_frames(*trace);
      }
    }
  }
  if (auto threads = event.find("threads"); threads != event.end() && threads->is_object()) {
    if (auto values = threads->find("values"); values != threads->end() && values->is_array()) {
      for (auto& thread : *values) {
        if (thread.is_object() && thread.contains("stacktrace")) scrub_frames(thread["stacktrace"]);
      }
    }
  }
  if (auto crumbs = event.find("breadcrumbs"); crumbs != event.end()) {
    nlohmann::json* list = crumbs->is_object() && crumbs->contains("values") ? &(*crumbs)["values"] : &*crumbs;
    if (list->is_array()) {
      for (auto& crumb : *list) scrub_breadcrumb(crumb);
    }
  }
  if (auto extra = event.find("extra"); extra != event.end() && extra->is_object()) {
    for (auto& value : *extra) scrub_value(value);
  }
  if (auto contexts = event.find("contexts"); contexts != event.end()) scrub_contexts(*contexts);
}

std::string bare_file_name(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace brimlet::crash_reporting
