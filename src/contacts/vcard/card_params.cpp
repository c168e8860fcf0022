#include "contacts/vcard/card_params.h"

#include <optional>
#include <vector>

#include "ascii/ascii.h"
#include "contacts/fields.h"
#include "contacts/value_forms.h"
#include "contacts/vcard/card_name.h"
#include "contacts/vcard/vcard.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::vcard {
namespace {

namespace tu = mime_parser::mail;

struct SplitLine {
  std::string_view prefix;  // the group and the property name
  std::vector<std::string_view> params;
  std::string_view value;
};

SplitLine split_line(std::string_view line) {
  SplitLine out;
  const auto colon = value_colon(line);
  const std::string_view head = line.substr(0, colon);
  out.value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  const auto semi = head.find(';');
  out.prefix = head.substr(0, semi);
  if (semi != std::string_view::npos) out.params = split_params(head.substr(semi + 1));
  return out;
}

std::string param_name(std::string_view param) { return tu::ascii_upper(param.substr(0, param.find('='))); }

// The label a line gives its field, none for a line that gives no field with a label.
std::optional<std::string> label_of(std::string_view line) {
  const std::string card = "BEGIN:VCARD\r\n" + std::string(line) + "\r\nEND:VCARD\r\n";
  auto parsed = parse_vcard_with_fallback_uid(card, std::string());
  if (!parsed || parsed->fields.empty()) return std::nullopt;
  return std::visit(
      [](const auto& f) -> std::optional<std::string> {
        if constexpr (requires { f.label; }) return f.label;
        return std::nullopt;
      },
      parsed->fields.front());
}

// A URI's scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
bool is_uri(std::string_view value) {
  value = tu::trim_ws(value);
  const auto colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = value[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

}  // namespace

std::string with_stored_parameters(std::string_view stored, const std::string& written) {
  const SplitLine old_line = split_line(tu::trim_ws(stored));
  const SplitLine new_line = split_line(written);
  const bool same_label = label_of(stored) == label_of(written);
  std::vector<std::string_view> new_types, new_values;
  for (auto p : new_line.params) {
    const std::string name = param_name(p);
    if (name == "TYPE") new_types.push_back(p);
    else if (name == "VALUE") new_values.push_back(p);
  }
  std::string params;
  auto add = [&params](std::string_view p) {
    params += ';';
    params += p;
  };
  std::string value(new_line.value);
  // A number the stored card wrote as a tel: URI is written as one again while it can stand as one.
  const bool stored_tel_uri = ascii::istarts_with(tu::trim_ws(old_line.value), "tel:");
  bool types_written = same_label, values_written = false;
  // A new name is the user's, in no other form's language: it never goes under the stored line's LANGUAGE or ALTID.
  const auto bare_name = new_line.prefix.substr(new_line.prefix.rfind('.') + 1);
  const bool is_name = tu::ascii_upper(bare_name) == "FN";
  for (auto p : old_line.params) {
    if (p.empty()) continue;
    const std::string name = param_name(p);
    // A bare parameter is an older writer's type (TEL;CELL): it goes with the label as TYPE does.
    if (name == "TYPE" || p.find('=') == std::string_view::npos) {
      if (same_label) add(p);
      else if (!types_written) for (auto t : new_types) add(t);
      types_written = true;
    } else if (name == "VALUE") {
      if (!new_values.empty()) {
        if (!values_written) for (auto v : new_values) add(v);
      } else if (tu::ascii_lower_str(p) != "value=uri" || is_uri(value)) {
        add(p);
      } else if (stored_tel_uri && value_forms::fits_tel_uri(value)) {
        add(p);
        value = "tel:" + value;
      }
      values_written = true;
    } else if (name != "ENCODING" && name != "CHARSET" && !(is_name && is_name_form_parameter(name))) {
      add(p);
    }
  }
  if (!types_written) for (auto t : new_types) add(t);
  if (!values_written) for (auto v : new_values) add(v);
  // The stored line's group (one without a label, which the caller never pairs) ties it to the group's other lines.
  const auto dot = old_line.prefix.rfind('.');
  const std::string group = dot == std::string_view::npos ? std::string() : std::string(old_line.prefix.substr(0, dot + 1));
  return group + std::string(new_line.prefix) + params + ":" + value;
}

}  // namespace brimlet::contacts::vcard
