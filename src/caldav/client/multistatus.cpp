#include "caldav/client/multistatus.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "ascii/ascii.h"
#include "caldav/client/log_target.h"
#include "caldav/client/xml_reader.h"
#include "logging/log.h"

namespace brimlet::caldav::client {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string cut_alpha(std::string colour) {
  if (colour.size() == 9 && colour[0] == '#' && std::all_of(colour.begin() + 1, colour.end(), is_hex))
    colour.resize(7);
  return colour;
}

std::string trim_ascii(std::string_view t) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = t.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(t.substr(first, t.find_last_not_of(kSpace) - first + 1));
}

std::string last_segment(std::string_view href) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= href.size()) {
    auto end = href.find('/', start);
    if (end == std::string_view::npos) end = href.size();
    if (end > start) last = href.substr(start, end - start);
    start = end + 1;
  }
  return std::string(last);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

class PropertyParser {
 public:
  std::vector<std::pair<std::string, CalendarProperties>> run(std::string_view document) {
    XmlPullReader reader(document, true);
    for (;;) {
      auto event = reader.next();
      switch (event.kind) {
        case XmlEvent::Kind::start: on_start(event, true); break;
        case XmlEvent::Kind::empty: on_start(event, false); break;
        case XmlEvent::Kind::end: on_end(local_name(event.name)); break;
        case XmlEvent::Kind::text:
        case XmlEvent::Kind::cdata: on_text(event.text); break;
        case XmlEvent::Kind::eof: return std::move(result_);
        case XmlEvent::Kind::error:
          logging::warn(kLogTarget, "[CalDAV] multistatus XML 파싱 중단 (byte {}): {} — 여기까지 파싱된 {}건만 사용한다",
                        event.position, event.text, result_.size());
          return std::move(result_);
      }
    }
  }

 private:
  void begin_response() {
    href_.clear();
    in_owner_ = in_resourcetype_ = in_privilege_set_ = in_privilege_ = saw_privilege_set_ = false;
    has_vevent_ = has_vtodo_ = has_component_ = false;
    pending_privileges_.clear();
    capture_owner_href_ = false;
    current_ = CalendarProperties{};
    in_response_ = true;
  }

  void finish_entry() {
    current_.calendar_type = comp_to_type(has_vevent_, has_vtodo_, has_component_);
    if (saw_privilege_set_) {
      current_.privileges = std::move(pending_privileges_);
      pending_privileges_.clear();
    }
    result_.emplace_back(href_, std::move(current_));
    current_ = CalendarProperties{};
  }

  void on_start(const XmlEvent& event, bool is_start) {
    const auto name = local_name(event.name);
    if (!in_response_ && name != "response") return;
    if (name == "response") {
      if (in_response_ && !href_.empty()) finish_entry();
      begin_response();
      return;
    }
    bool to_resource_types = false;
    if (name == "owner") {
      if (is_start) in_owner_ = true;
    } else if (name == "href") {
      if (is_start) {
        if (in_owner_) {
          capture_owner_href_ = true;
        } else if (href_.empty()) {
          capture_href_ = true;
        }
      }
      to_resource_types = true;
    } else if (name == "getctag" || name == "displayname" || name == "calendar-color") {
      if (is_start) (name == "getctag" ? capture_ctag_ : name == "displayname" ? capture_displayname_ : capture_color_) = true;
      to_resource_types = true;
    } else if (name == "resourcetype") {
      if (is_start) in_resourcetype_ = true;
      if (!in_privilege_set_) return;
      privilege_step(name, is_start);
      comp_step(event, name);
      return;
    } else {
      to_resource_types = true;
    }
    if (to_resource_types && in_resourcetype_) current_.resourcetype.emplace_back(name);
    if (name == "current-user-privilege-set") {
      saw_privilege_set_ = true;
      if (is_start) in_privilege_set_ = true;
      return;
    }
    privilege_step(name, is_start);
    comp_step(event, name);
  }

  void privilege_step(std::string_view name, bool is_start) {
    if (!in_privilege_set_) return;
    if (name == "privilege") {
      if (is_start) in_privilege_ = true;
    } else if (in_privilege_) {
      pending_privileges_.emplace_back(name);
    }
  }

  void comp_step(const XmlEvent& event, std::string_view name) {
    if (name != "comp") return;
    for (const auto& [key, value] : event.attributes) {
      if (key != "name") continue;
      const auto upper = ascii::upper(utf8_lossy(value));
      if (upper == "VEVENT") {
        has_vevent_ = has_component_ = true;
      } else if (upper == "VTODO") {
        has_vtodo_ = has_component_ = true;
      }
    }
  }

  void on_end(std::string_view name) {
    if (name == "owner") in_owner_ = false;
    if (name == "privilege") in_privilege_ = false;
    if (name == "resourcetype") in_resourcetype_ = false;
    if (name == "current-user-privilege-set") in_privilege_set_ = false;
    if (name == "response" && in_response_) {
      if (!href_.empty()) finish_entry();
      in_resourcetype_ = false;
      in_response_ = false;
    }
    capture_href_ = capture_owner_href_ = capture_displayname_ = capture_color_ = capture_ctag_ = false;
  }

  void on_text(std::string_view raw) {
    const auto text = trim_ascii(raw);
    auto take = [&](bool& flag, auto&& write) {
      if (!flag) return;
      if (!text.empty()) write();
      flag = false;
    };
    take(capture_href_, [&] { href_ = text; });
    take(capture_owner_href_, [&] { current_.owner = text; });
    take(capture_displayname_, [&] { current_.displayname = text; });
    take(capture_color_, [&] { current_.color = cut_alpha(text); });
    take(capture_ctag_, [&] { current_.ctag = text; });
  }

  std::vector<std::pair<std::string, CalendarProperties>> result_;
  CalendarProperties current_;
  std::string href_;
  bool in_response_ = false, in_owner_ = false, in_resourcetype_ = false, in_privilege_set_ = false,
       in_privilege_ = false, saw_privilege_set_ = false, has_vevent_ = false, has_vtodo_ = false,
       has_component_ = false;
  std::vector<std::string> pending_privileges_;
  bool capture_href_ = false, capture_owner_href_ = false, capture_displayname_ = false, capture_color_ = false,
       capture_ctag_ = false;
};

void push_resource(std::vector<DavResource>& out, std::string& href, std::string& etag, std::string& data) {
  DavResource resource;
  resource.href = std::move(href);
  if (!etag.empty()) resource.etag = std::move(etag);
  if (!data.empty()) resource.data = std::move(data);
  out.push_back(std::move(resource));
  href.clear();
  etag.clear();
  data.clear();
}

}  // namespace

std::string comp_to_type(bool vevent, bool vtodo, bool) {
  if (vevent && vtodo) return "mixed";
  if (vevent) return "event";
  if (vtodo) return "todo";
  return "mixed";
}

std::vector<std::pair<std::string, CalendarProperties>> parse_all_responses(std::string_view document) {
  return PropertyParser{}.run(document);
}

std::map<std::string, CalendarProperties> parse_multistatus_properties(std::string_view document) {
  std::map<std::string, CalendarProperties> out;
  for (auto& [href, props] : parse_all_responses(document)) {
    if (href.empty()) continue;
    logging::debug(kLogTarget, "[CalDAV] 속성 파싱: href={}, displayname={}, color={}, type={}, resourcetype={}", href,
                   props.displayname.value_or("-"), props.color.value_or("-"), props.calendar_type,
                   fmt::join(props.resourcetype, ","));
    out.insert_or_assign(href, std::move(props));
  }
  return out;
}

std::string extract_name_from_href(std::string_view href) {
  auto last = last_segment(href);
  return last.empty() ? "Unnamed" : last;
}

std::string resolve_collection_name(const std::optional<std::string>& displayname, std::string_view href) {
  if (displayname) {
    auto trimmed = trim_ascii(*displayname);
    if (!trimmed.empty()) return trimmed;
  }
  return extract_name_from_href(href);
}

std::optional<std::string> parse_owner_email(std::string_view owner_href) {
  const auto segment = last_segment(owner_href);
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && is_hex(segment[i + 1]) && is_hex(segment[i + 2])) {
      decoded.push_back(static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2])));
      i += 2;
    } else {
      decoded.push_back(segment[i]);
    }
  }
  if (utf8_lossy(decoded) != decoded) return std::nullopt;
  if (decoded.find('@') == std::string::npos) return std::nullopt;
  return decoded;
}

std::optional<bool> read_only_from_privileges(const std::optional<std::vector<std::string>>& privileges) {
  if (!privileges) return std::nullopt;
  // "all" holds every privilege and "write" holds "write-content" (RFC 3744 sections 3.12 and 5.4); a server may
  // answer with the aggregate alone.
  for (std::string_view writes : {"write-content", "write", "all"}) {
    if (std::find(privileges->begin(), privileges->end(), writes) != privileges->end()) return false;
  }
  return true;
}

std::expected<std::vector<DavResource>, std::string> parse_report_resources(std::string_view document,
                                                                           std::string_view data_element) {
  auto [clean, removed] = sanitize_xml_text(document);
  if (removed > 0) {
    logging::info(kLogTarget, "[DAV] XML sanitize: {} → {} bytes ({} 제어문자 제거)", document.size(), clean.size(),
                  removed);
  }
  std::vector<DavResource> out;
  std::string href, etag, data;
  bool in_response = false, in_href = false, in_etag = false, in_data = false;
  XmlPullReader reader(clean, false);
  for (;;) {
    auto event = reader.next();
    if (event.kind == XmlEvent::Kind::error) {
      logging::error(kLogTarget, "[DAV] multistatus XML 파싱 실패 — Failed 로 격상, 수집 {}건 폐기: {}", out.size(),
                     event.text);
      return std::unexpected("error.network.response_parse_failed: REPORT multistatus XML 파싱 실패: " + event.text);
    }
    if (event.kind == XmlEvent::Kind::eof) break;
    const auto name = local_name(event.name);
    if (event.kind == XmlEvent::Kind::start) {
      if (name == "getetag" && in_response) {
        in_etag = true;
      } else if (name == "response") {
        if (in_response && !href.empty()) push_resource(out, href, etag, data);
        href.clear();
        etag.clear();
        data.clear();
        in_response = true;
      } else if (name == "href" && in_response && href.empty()) {
        in_href = true;
      } else if (name == data_element && in_response) {
        in_data = true;
      }
    } else if (event.kind == XmlEvent::Kind::end) {
      if (name == "href") in_href = false;
      if (name == "getetag") in_etag = false;
      if (name == "response" && in_response) {
        if (!href.empty()) push_resource(out, href, etag, data);
        in_response = false;
      }
      if (name == data_element) in_data = false;
    } else if (event.kind == XmlEvent::Kind::text || event.kind == XmlEvent::Kind::cdata) {
      if (in_href) {
        href += trim_ascii(event.text);
      } else if (in_etag) {
        etag += trim_ascii(event.text);
      } else if (in_data) {
        data += event.text;
      }
    }
  }
  if (in_response && !href.empty()) push_resource(out, href, etag, data);
  logging::info(kLogTarget, "[DAV] sanitize 파싱 완료: {} 리소스", out.size());
  return out;
}

}  // namespace brimlet::caldav::client
