#pragma once
// A calendar resource that holds several UIDs, cut into one text per UID: the calendar's own lines, the time zones
// that UID's components name, and its components, each line as received. A row then keeps only its own part, so
// storing a resource of n events costs a multiple of its text, not n times it; the whole resource is the parts
// put together again.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::ical {

// UID -> its text, for a resource with two or more UIDs among its VEVENTs and VTODOs; empty for a resource with
// one UID (its text is already that UID's own) or a text that is no calendar.
std::map<std::string, std::string> split_resource_by_uid(std::string_view text);

// The part of `uid` in `text`: its own part of a resource of several UIDs, else the whole text (a text of one UID,
// or a row stored before resources were cut).
std::string part_of_uid(std::string_view text, std::string_view uid);

// Whether `text` is a calendar whose VEVENTs and VTODOs all carry `uid` (and at least one does).
bool holds_only_uid(std::string_view text, std::string_view uid);

// The resource a PUT must carry when other UIDs share its address: `own` with the VEVENTs, VTODOs and time zones
// of `others` added after its own components (time zones by TZID once). `own` is returned as it is when there are
// no others.
std::string join_resource_texts(std::string_view own, const std::vector<std::string>& others);

// The text without the components of `uid` (and without the time zones only they named); as it is when it holds
// none, or is no calendar.
std::string drop_uid(std::string_view text, std::string_view uid);

}  // namespace brimlet::caldav::ical
