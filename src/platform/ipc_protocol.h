#pragma once
// The IPC wire format: newline-delimited JSON, one frame per line, at most kMaxFrameBytes per line and nested at
// most json_input::kMaxDepth levels (a deeper frame is answered as a bad request).
//
//   call       {"id":<any>,"cmd":"<name>","args":{...},"window":"<label>"}   ("args" and "window" optional;
//              the window defaults to "main")
//   answer     {"id":<same>,"ok":<json>}  or  {"id":<same>,"err":<IpcError object or text>}
//   subscribe  {"id":<any>,"subscribe":"events"}  answered {"id","ok":null}; from then on the connection also
//              receives every event delivered to windows:
//   event      {"event":"<name>","payload":<json>,"window":"<label>" or null for every window}
//   launch     {"id":<any>,"launch":{"args":["<argv0>",...],"cwd":"<folder>"}}  (a second launch handing over)
//   load       {"id":<any>,"load":{"url":"<scheme>:...","body":"<base64>"}}  ("body" optional): what the web view
//              would ask a custom URI scheme of the program; answered {"id","ok":{"status","headers","body_bytes",
//              "body_sha256"}}
//
// Every request gets exactly one answer with its id; a line that is not a request gets an error answer with the
// id it carried (or null). A frame that is JSON but for invalid UTF-8 or a lone UTF-16 surrogate escape (what a
// page's JSON.stringify writes for broken text) is answered with its id and a VALIDATION error, so that the
// caller's call settles; an id that itself holds a lone surrogate escape is answered as it was written. A call whose
// "cmd", "args" or "window" is written twice is refused with its id. Answers and event payloads are written with their members in the order they were
// built, and a client reads them back in that order.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimlet::platform::ipc {

// Large enough for the biggest image data: URL the page may send (about 35 million characters) with its envelope,
// so the commands' own limits are what refuses an oversized image.
inline constexpr std::size_t kMaxFrameBytes = 40u * 1024u * 1024u;
inline constexpr std::string_view kDefaultWindow = "main";
inline constexpr std::string_view kEventsTopic = "events";

struct CallRequest {
  nlohmann::json id;
  std::string cmd;
  nlohmann::json args;  // an object, or null when the caller sent none
  std::string window;
  std::vector<std::string> repeated_args;  // JSON Pointers into args of keys written twice (the last one is kept)
};

struct SubscribeRequest {
  nlohmann::json id;
  std::string topic;
};

struct LaunchRequest {
  nlohmann::json id;
  std::vector<std::string> args;
  std::string cwd;
};

struct LoadRequest {
  nlohmann::json id;
  std::string url;
  std::string body;  // decoded
};
struct BadRequest {
  nlohmann::json id;  // may be kept as the caller wrote it (see id_of_broken_text): give it to err_frame only
  nlohmann::json error;  // a text, or an error object {"code","message","detail"} as commands answer
};

using Request = std::variant<CallRequest, SubscribeRequest, LaunchRequest, LoadRequest, BadRequest>;

// Reads one frame (without its newline). Never throws.
Request parse_request(std::string_view line);

// A result already written as JSON text, answered as it stands: for a listing of thousands of rows, whose
// members cost more as a document than written out in their order. The text must be one JSON value.
nlohmann::ordered_json prewritten_json(const std::string& text);

// The frames the server writes, each ending in a newline.
std::string ok_frame(const nlohmann::json& id, const nlohmann::ordered_json& value);
std::string err_frame(const nlohmann::json& id, const nlohmann::ordered_json& error);
std::string event_frame(std::string_view event, const nlohmann::ordered_json& payload,
                        const std::optional<std::string>& window);

// The frames clients write, each ending in a newline.
std::string call_frame(const nlohmann::json& id, std::string_view cmd, const nlohmann::json& args);
std::string load_frame(const nlohmann::json& id, std::string_view url, const std::optional<std::string>& body);
std::string subscribe_frame(const nlohmann::json& id);
std::string launch_frame(const nlohmann::json& id, const std::vector<std::string>& args, std::string_view cwd);

// An answer as a client reads it.
struct Answer {
  nlohmann::json id;
  bool ok = false;
  nlohmann::ordered_json value;  // the result when ok, else the error, members as the instance wrote them
};
std::optional<Answer> parse_answer(std::string_view line);

// JSON text for output; invalid UTF-8 is replaced rather than refused, so that a frame is always writable.
std::string to_text(const nlohmann::json& value);
std::string to_text(const nlohmann::ordered_json& value);

}  // namespace brimlet::platform::ipc
