#pragma once
// A calendar as the reader delivers it and the writer renders it: components in order, each with its
// single-valued properties by name (a later occurrence replaces an earlier one) and its repeatable properties by
// name in the order they came. Names and parameter names are upper case; values are unescaped TEXT.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::ical {

struct Property {
  std::string name;
  std::map<std::string, std::string, std::less<>> params;  // by name; rendered in byte order
  std::string value;

  const std::string* param(std::string_view param_name) const {
    auto it = params.find(param_name);
    return it == params.end() ? nullptr : &it->second;
  }
  friend bool operator==(const Property&, const Property&) = default;
};

struct Component {
  std::string kind;  // VEVENT, VTODO, VALARM, VTIMEZONE ...
  std::map<std::string, Property, std::less<>> single;
  std::map<std::string, std::vector<Property>, std::less<>> repeatable;
  std::vector<Component> components;

  const Property* single_prop(std::string_view name) const {
    auto it = single.find(name);
    return it == single.end() ? nullptr : &it->second;
  }
  const std::vector<Property>* repeated(std::string_view name) const {
    auto it = repeatable.find(name);
    return it == repeatable.end() ? nullptr : &it->second;
  }
  // Puts a property where its name says: replaces a single-valued one, appends to a repeatable group.
  void add(Property property);
  // Sets a single-valued property, whatever its name.
  void set(std::string name, std::string value, std::map<std::string, std::string, std::less<>> params = {});
  // Appends to the repeatable group of the name, whatever its name.
  void append(std::string name, std::string value, std::map<std::string, std::string, std::less<>> params = {});
  friend bool operator==(const Component&, const Component&) = default;
};

struct Calendar {
  std::vector<Property> properties;  // the calendar's own, in the order they came
  std::vector<Component> components;
  std::size_t passed_over = 0;  // components nested too deep to read (with all below them), each counted once
  friend bool operator==(const Calendar&, const Calendar&) = default;
};

// ATTACH, ATTENDEE, CATEGORIES, COMMENT, CONTACT, EXDATE, FREEBUSY, IANA-PROP, RDATE, RELATED, RESOURCES, RSTATUS,
// X-PROP: every occurrence is kept.
bool is_repeatable_property(std::string_view upper_name);

// A property or parameter name: letters, digits and '-' only.
bool is_name_token(std::string_view name);

// Whether a value is TEXT and so carries escapes: the VALUE parameter decides when it names a known value type,
// otherwise the property's name does.
bool is_text_value(std::string_view name, const std::map<std::string, std::string, std::less<>>& params);

}  // namespace brimlet::caldav::ical
