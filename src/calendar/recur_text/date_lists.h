#pragma once
// The stored form of an event's RDATE properties (the `rdate` column). RDATEs framed as the event's start is (its
// zone, its floating time, or instants with "Z") are stored as their values joined by ",", the form every row had
// before. When one is framed otherwise (a zone of its own, or floating beside a zoned or UTC start), each property is
// stored as its own line, "RDATE;TZID=...:v1,v2", so that its values are read in its own frame.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::calendar::recur_text::date_lists {

// One RDATE property as another client wrote it.
struct DateProperty {
  std::string values;                     // as written, separated by ","
  std::optional<std::string> tzid;        // its TZID parameter
  std::optional<std::string> value_type;  // its VALUE parameter
};

// How the event's start is framed.
enum class StartFrame { date, floating, utc, zoned };

// The `rdate` text of these properties beside a start framed so (`start_tzid`: its TZID, as written); none without
// properties.
std::optional<std::string> stored_text(const std::vector<DateProperty>& properties, StartFrame start,
                                       const std::optional<std::string>& start_tzid);

// One stored list and the frame its values without "Z" are read in; views into the stored text.
struct DateList {
  enum class Frame { event, zone, floating } frame = Frame::event;
  std::string_view tzid;  // for `zone`, without quotes
  std::string_view values;
};
// The lists of a stored `rdate` text, in order; a text of joined values (any row stored before) is one list in the
// event's frame.
std::vector<DateList> read_stored(std::string_view stored);

}  // namespace brimlet::calendar::recur_text::date_lists
