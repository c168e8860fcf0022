#include "json_input/json_input.h"
#include "json_input/parse_capped.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace brimlet::json_input {

bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::optional<std::int64_t> signed_64(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::int64_t> saturated_64(const nlohmann::json& value) {
  if (auto n = signed_64(value)) return n;
  if (value.is_number_unsigned()) return std::numeric_limits<std::int64_t>::max();
  if (value.is_number_float()) return saturated_64(value.get<double>());
  return std::nullopt;
}

std::int64_t saturated_64(double value) {
  using Limits = std::numeric_limits<std::int64_t>;
  if (std::isnan(value)) return 0;
  // Both bounds are powers of two, so the doubles compared with are exact.
  if (value >= -static_cast<double>(Limits::min())) return Limits::max();
  if (value <= static_cast<double>(Limits::min())) return Limits::min();
  return static_cast<std::int64_t>(value);  // toward zero
}

std::string too_deep_text(std::size_t max_depth) {
  return "nested deeper than " + std::to_string(max_depth) + " levels";
}

std::string not_json_text(const std::exception& e) {
  // The reason in the program's words: the library's own text names its exception class and id, which means
  // nothing to a reader of an error answer.
  if (const auto* parse_error = dynamic_cast<const nlohmann::json::parse_error*>(&e))
    return "not JSON: syntax error at byte " + std::to_string(parse_error->byte);
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return "not JSON: " + std::string(what);
}

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
  if (nests_deeper_than(text)) return std::unexpected(too_deep_text());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(not_json_text(e));
  }
}

nlohmann::json parse_capped(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
  if (nests_deeper_than(text)) throw nlohmann::json::parse_error::create(101, 0, too_deep_text(), nullptr);
  return nlohmann::json::parse(text, callback);
}

nlohmann::json parse_or_discarded(std::string_view text) {
  if (nests_deeper_than(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

namespace {

std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Walks the parser's events keeping the path to the value being read, and notes the keys an object names twice.
// A frame may repeat one key millions of times, hundreds of levels deep, under keys of any length: a path per repeat
// would cost far more than the text, so each key of an object is noted once, and below the top object only the
// first repeat is always noted, the next ones while their paths fit a small budget (a reader refuses at the first
// one it sees; the top object's are all kept, since the frame's own members are read by name). What is held at any
// time is the keys of the objects open on the path, once each, and paths of at most one frame's length plus the
// budget.
struct RepeatWatch {
  static constexpr std::size_t kNestedRepeatsNoted = 16;
  static constexpr std::size_t kNestedPathBytes = 64 * 1024;
  using Keys = std::map<std::string, bool, std::less<>>;  // each key seen, and whether its repeat was noted
  struct Frame {
    bool array = false;
    long index = -1;                   // arrays: the element being read
    const std::string* key = nullptr;  // objects: the member being read, held by `keys`
    Keys keys;
  };
  std::vector<Frame> frames;
  std::vector<std::string> repeated;
  std::size_t nested_noted = 0;
  std::size_t nested_path_bytes = 0;

  std::size_t path_length() const {
    std::size_t length = 0;
    for (const auto& frame : frames)
      length += 1 + (frame.array ? 20 : frame.key == nullptr ? 0 : frame.key->size());
    return length;
  }
  std::string path_to_top() const {
    std::string path;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      path += '/';
      path += frames[i].array ? std::to_string(frames[i].index) : pointer_token(*frames[i].key);
    }
    return path;
  }
  void element_starts() {
    if (!frames.empty() && frames.back().array) ++frames.back().index;
  }
  bool nested_fits() const {
    if (nested_noted == 0) return true;
    return nested_noted < kNestedRepeatsNoted && nested_path_bytes + path_length() <= kNestedPathBytes;
  }
  void key_read(std::string key) {
    auto& top = frames.back();
    auto [seen, first] = top.keys.try_emplace(std::move(key), false);
    top.key = &seen->first;
    if (first || seen->second) return;
    const bool top_object = frames.size() == 1;
    if (!top_object && !nested_fits()) return;
    seen->second = true;
    std::string path = path_to_top() + "/" + pointer_token(*top.key);
    if (!top_object) {
      ++nested_noted;
      nested_path_bytes += path.size();
    }
    repeated.push_back(std::move(path));
  }
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        element_starts();
        frames.push_back(Frame{event == Event::array_start, -1, nullptr, {}});
        break;
      case Event::object_end:
      case Event::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Event::key:
        if (!frames.empty()) key_read(std::move(parsed.get_ref<std::string&>()));
        break;
      case Event::value: element_starts(); break;
    }
    return true;
  }
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_noting_repeats(std::string_view text,
                                                               std::vector<std::string>& repeated) {
  if (nests_deeper_than(text)) return std::unexpected(too_deep_text());
  RepeatWatch watch;
  auto callback = [&watch](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    return watch(depth, event, parsed);
  };
  try {
    auto value = nlohmann::json::parse(text, callback);
    repeated = std::move(watch.repeated);
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(not_json_text(e));
  }
}

std::expected<nlohmann::json, std::string> parse_unique_keys(std::string_view text) {
  std::vector<std::string> repeated;
  auto parsed = parse_noting_repeats(text, repeated);
  if (parsed && !repeated.empty()) {
    auto last = repeated.front().rfind('/');
    return std::unexpected("duplicate field `" + repeated.front().substr(last + 1) + "`");
  }
  return parsed;
}

}  // namespace brimlet::json_input
