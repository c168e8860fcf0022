/*
 * Turns request lines into typed requests, and answers, events and client calls into JSON lines.
 * parse_request() checks the depth, parses, then picks the kind by the first member it finds in
 * the order cmd, subscribe, load, launch; what fits none becomes a BadRequest. Text that fails to
 * parse gets a second try with its broken parts replaced, only to recover the id for the error
 * answer. Two binary values, told apart by subtype, carry text to be spliced into a frame
 * unchanged: ids in err_frame() and prewritten results in ok_frame(). No state is kept between
 * calls.
 */
#include "platform/ipc_protocol.h"

#include <algorithm>
#include <cstdint>

#include "json_input/json_input.h"
#include "json_input/member_text.h"

namespace brimlet::platform::ipc {

namespace {

constexpr std::string_view kIpcBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes fill 24 bits, read out as four 6-bit indexes; a short last group is padded with '='.
// "Hi" (0x48 0x69) makes n = 0x486900, indexes 18, 6 and 36, and so "SGk=".
std::string ipc_base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kIpcBase64[(n >> 18) & 63];
    out += kIpcBase64[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kIpcBase64[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kIpcBase64[n & 63] : '=';
  }
  return out;
}

// Strict: a length that is no multiple of four, a character outside the alphabet (line breaks too)
// or misplaced padding gives nothing. Empty text gives empty bytes, not a failure.
std::optional<std::string> ipc_base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      std::uint32_t v = 0;
      // Padding is accepted only as the third or fourth character of the last group. An earlier
      // '=' falls through to the alphabet lookup, which fails, and a letter after padding is
      // refused by the next branch.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
      } else if (pad > 0) {
        return std::nullopt;
      } else {
        const auto at = kIpcBase64.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        v = static_cast<std::uint32_t>(at);
      }
      // Padding shifts in zero bits, so n always ends as 24 bits and the byte positions below
      // hold; "SGk=" has one pad and yields two bytes.
      n = (n << 6) | v;
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

namespace {

nlohmann::json id_of(const nlohmann::json& frame) {
  auto it = frame.find("id");
  return it == frame.end() ? nlohmann::json(nullptr) : *it;
}

std::string with_newline(std::string text) {
  text.push_back('\n');
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape at `at` (which holds the backslash), or -1.
int escaped_unit(std::string_view text, std::size_t at) {
  // An `at` past the end also gives -1 before any character is read, which lets repaired_text()
  // look six characters ahead without a check of its own.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

// The length of the well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  // Bounds of the second byte, narrowed below for four leads: E0 and F0 would otherwise admit
  // overlong forms, ED the surrogates, and F4 code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = at + 2; i < at + length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// The frame with every ill-formed UTF-8 sequence and every unpaired surrogate escape replaced by U+FFFD, or nothing
// when it had none: only such a frame is worth a second parse to find its id.
std::optional<std::string> repaired_text(std::string_view line) {
  std::string out;
  bool repaired = false;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\\') {
      const int unit = escaped_unit(line, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int next = escaped_unit(line, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          out.append(line.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        out += "\\ufffd";
        repaired = true;
        i += 6;
        continue;
      }
      // Any other escape is copied whole, so an escaped backslash never starts an escape of its own.
      out.append(line.substr(i, std::min<std::size_t>(2, line.size() - i)));
      i += 2;
      continue;
    }
    const std::size_t length = utf8_length(line, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      repaired = true;
      // Only one byte is skipped, so a sound character right after the broken one survives. A
      // three-byte sequence cut after two bytes therefore becomes two replacement characters.
      ++i;
      continue;
    }
    out.append(line.substr(i, length));
    i += length;
  }
  if (!repaired) return std::nullopt;
  return out;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Marks an id kept as the text the caller wrote; nothing else of the program makes binary ids.
constexpr std::uint64_t kWrittenIdSubtype = 0x4944;

bool is_written_id(const nlohmann::json& id) {
  return id.is_binary() && id.get_binary().has_subtype() && id.get_binary().subtype() == kWrittenIdSubtype;
}

// A written id comes back byte for byte; dump() would render the binary value as an object listing
// its bytes.
std::string id_text(const nlohmann::json& id) {
  if (!is_written_id(id)) return to_text(id);
  const auto& bytes = id.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// A frame that parses only once its broken text is replaced: the caller's id, when it has one. An id that is sound
// text is read as usual; one broken only by surrogate escapes is kept as written, so the answer carries the very
// id the caller's own JSON reader gives back (a replaced character would settle no call); one whose bytes are not
// UTF-8 cannot be echoed in a text frame and is unknown (null).
std::optional<nlohmann::json> id_of_broken_text(std::string_view line) {
  auto repaired = repaired_text(line);
  // Nothing to replace means the JSON itself is at fault, and parse_request() then answers "not
  // JSON" with a null id.
  if (!repaired) return std::nullopt;
  auto parsed = json_input::parse(*repaired);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Looked up in the line as it came, since the repaired copy may already hold a changed id.
  const auto written = json_input::member_text(line, "id");
  if (!written) return id_of(*parsed);
  // The id needs no repair, so the fault lies elsewhere in the frame and the id can be parsed
  // normally.
  if (!repaired_text(*written)) {
    auto id = json_input::parse(*written);
    return id ? std::move(*id) : id_of(*parsed);
  }
  // Surrogate escapes are plain ASCII characters, so an id broken only by them passes this test.
  if (!is_utf8(*written)) return nlohmann::json(nullptr);
  return nlohmann::json::binary(std::vector<std::uint8_t>(written->begin(), written->end()), kWrittenIdSubtype);
}

}  // namespace

// An indent of -1 puts everything on one line, and dump() escapes line breaks within strings, so
// the text holds no raw newline that would end the frame early.
std::string to_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Request parse_request(std::string_view line) {
  // Tested on the raw text before any document is built. The id has not been read by then, so the
  // answer carries null.
  if (json_input::nests_deeper_than(line)) return BadRequest{nullptr, "invalid request: " + json_input::too_deep_text()};
  // Receives the paths of keys written twice, in forms such as "/cmd" or "/args/name".
  std::vector<std::string> repeated;
  auto parsed = json_input::parse_noting_repeats(line, repeated);
  if (!parsed) {
    if (auto id = id_of_broken_text(line)) {
      return BadRequest{std::move(*id), nlohmann::json{{"code", "VALIDATION"},
                                                       {"message", "error.validation.invalid_text"},
                                                       {"detail", "the request holds invalid UTF-8 or an unpaired "
                                                                  "UTF-16 surrogate"}}};
    }
    return BadRequest{nullptr, "invalid request: not JSON"};
  }
  nlohmann::json frame = std::move(*parsed);
  if (!frame.is_object()) return BadRequest{nullptr, "invalid request: not a JSON object"};
  nlohmann::json id = id_of(frame);

  if (auto cmd = frame.find("cmd"); cmd != frame.end()) {
    if (!cmd->is_string()) return BadRequest{id, "invalid request: `cmd` must be a string"};
    // A call member written twice leaves the command, its arguments or its window unknown.
    for (const char* member : {"/cmd", "/args", "/window"})
      if (std::find(repeated.begin(), repeated.end(), member) != repeated.end())
        return BadRequest{id, std::string("invalid request: `") + (member + 1) + "` written twice"};
    CallRequest call{id, cmd->get<std::string>(), nullptr, std::string(kDefaultWindow), {}};
    // Moved, not copied: the arguments may be most of a frame of tens of megabytes.
    if (auto args = frame.find("args"); args != frame.end()) call.args = std::move(*args);
    // Readers that must refuse a key written twice learn of it here: the parsed value keeps only the last.
    for (auto& path : repeated) {
      if (!path.starts_with("/args/")) continue;
      // Dropping the five characters of "/args" turns "/args/filter/name" into "/filter/name", a
      // pointer that starts at the arguments themselves.
      path.erase(0, 5);
      call.repeated_args.push_back(std::move(path));
    }
    // A null window counts as a missing one and keeps the default; any other non-string is
    // refused.
    if (auto window = frame.find("window"); window != frame.end() && !window->is_null()) {
      if (!window->is_string()) return BadRequest{id, "invalid request: `window` must be a string"};
      call.window = window->get<std::string>();
    }
    return call;
  }
  if (auto topic = frame.find("subscribe"); topic != frame.end()) {
    if (!topic->is_string() || *topic != kEventsTopic)
      return BadRequest{id, "invalid request: the only subscription is \"events\""};
    return SubscribeRequest{id, topic->get<std::string>()};
  }
  if (auto load = frame.find("load"); load != frame.end()) {
    if (!load->is_object()) return BadRequest{id, "invalid request: `load` must be an object"};
    auto url = load->find("url");
    if (url == load->end() || !url->is_string()) return BadRequest{id, "invalid request: `load.url` missing"};
    LoadRequest request{id, url->get<std::string>(), {}};
    // A missing or null body leaves the empty string, so it reads the same as a body that was sent
    // empty. A body of another type and one that fails to decode get the same refusal.
    if (auto body = load->find("body"); body != load->end() && !body->is_null()) {
      auto decoded = body->is_string() ? ipc_base64_decode(body->get<std::string>()) : std::nullopt;
      if (!decoded) return BadRequest{id, "invalid request: `load.body` must be base64 text"};
      request.body = std::move(*decoded);
    }
    return request;
  }
  if (auto launch = frame.find("launch"); launch != frame.end()) {
    if (!launch->is_object()) return BadRequest{id, "invalid request: `launch` must be an object"};
    LaunchRequest request{id, {}, {}};
    auto args = launch->find("args");
    if (args == launch->end() || !args->is_array()) return BadRequest{id, "invalid request: `launch.args` missing"};
    for (const auto& arg : *args) {
      if (!arg.is_string()) return BadRequest{id, "invalid request: `launch.args` must hold strings"};
      request.args.push_back(arg.get<std::string>());
    }
    // Unlike the arguments, a missing or non-string folder is not refused: the request goes on
    // with an empty `cwd`.
    if (auto cwd = launch->find("cwd"); cwd != launch->end() && cwd->is_string()) request.cwd = cwd->get<std::string>();
    return request;
  }
  return BadRequest{id, "invalid request: expected `cmd`, `subscribe`, `launch` or `load`"};
}

// Marks a binary value that carries prewritten JSON text; nothing else of the program makes binary values.
constexpr std::uint64_t kPrewrittenSubtype = 0x4a53;

// The text rides as the bytes of a binary value, whose subtype tells ok_frame() to splice it in.
// It is not parsed here.
nlohmann::ordered_json prewritten_json(const std::string& text) {
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kPrewrittenSubtype);
}

std::string ok_frame(const nlohmann::json& id, const nlohmann::ordered_json& value) {
  // Only the value itself is tested. Prewritten text placed inside an object or array takes the
  // ordinary path below and comes out as a rendered binary value, not as its JSON.
  if (value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kPrewrittenSubtype) {
    const auto& text = value.get_binary();
    std::string frame = "{\"id\":" + to_text(id) + ",\"ok\":";
    // Two more characters follow the text: the closing brace and the newline.
    frame.reserve(frame.size() + text.size() + 2);
    frame.append(reinterpret_cast<const char*>(text.data()), text.size());
    frame += '}';
    return with_newline(std::move(frame));
  }
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["id"] = id;
  frame["ok"] = value;
  return with_newline(to_text(frame));
}

std::string err_frame(const nlohmann::json& id, const nlohmann::ordered_json& error) {
  // Built by hand because the id's text must reach the caller with its lone surrogate escape
  // intact, and a JSON document could not hold it as a string.
  if (is_written_id(id)) return with_newline("{\"id\":" + id_text(id) + ",\"err\":" + to_text(error) + "}");
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["id"] = id;
  frame["err"] = error;
  return with_newline(to_text(frame));
}

std::string event_frame(std::string_view event, const nlohmann::ordered_json& payload,
                        const std::optional<std::string>& window) {
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["event"] = event;
  frame["payload"] = payload;
  frame["window"] = window ? nlohmann::ordered_json(*window) : nlohmann::ordered_json(nullptr);
  return with_newline(to_text(frame));
}

// No window is written, so parse_request() at the other end fills in kDefaultWindow.
std::string call_frame(const nlohmann::json& id, std::string_view cmd, const nlohmann::json& args) {
  return with_newline(to_text(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}));
}

std::string subscribe_frame(const nlohmann::json& id) {
  return with_newline(to_text(nlohmann::json{{"id", id}, {"subscribe", kEventsTopic}}));
}

// An unset body is left out and an empty one is written as "", though parse_request() reads both
// as empty.
std::string load_frame(const nlohmann::json& id, std::string_view url, const std::optional<std::string>& body) {
  nlohmann::json load{{"url", url}};
  if (body) load["body"] = ipc_base64_encode(*body);
  return with_newline(to_text(nlohmann::json{{"id", id}, {"load", std::move(load)}}));
}

std::string launch_frame(const nlohmann::json& id, const std::vector<std::string>& args, std::string_view cwd) {
  return with_newline(to_text(nlohmann::json{{"id", id}, {"launch", {{"args", args}, {"cwd", cwd}}}}));
}

std::optional<Answer> parse_answer(std::string_view line) {
  if (json_input::nests_deeper_than(line)) return std::nullopt;
  // The last argument turns exceptions off: a malformed line gives a discarded value, tested next.
  // The ordered type keeps the members in the order they were written.
  nlohmann::ordered_json frame = nlohmann::ordered_json::parse(line, nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) return std::nullopt;
  auto id = frame.find("id");
  Answer answer{id == frame.end() ? nlohmann::json(nullptr) : nlohmann::json(*id), false, nullptr};
  // Presence decides, not the value: a subscription's "ok":null is a success. Should both members
  // be there, `ok` wins.
  if (auto ok = frame.find("ok"); ok != frame.end()) {
    answer.ok = true;
    answer.value = *ok;
    return answer;
  }
  if (auto err = frame.find("err"); err != frame.end()) {
    answer.value = *err;
    return answer;
  }
  // An event frame has neither member and ends here, so a subscribed client has to recognise
  // events by other means.
  return std::nullopt;
}

}  // namespace brimlet::platform::ipc
