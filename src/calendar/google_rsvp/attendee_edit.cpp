#include "calendar/google_rsvp/attendee_edit.h"

#include "ascii/ascii.h"

namespace brimlet::calendar::google_rsvp {
namespace {

bool is_true(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string_view rsvp_trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::expected<nlohmann::json, RsvpReject> answered_attendees_body(const nlohmann::json& event,
                                                                  std::string_view own_address,
                                                                  std::string_view response_status,
                                                                  const std::optional<std::string>& comment) {
  if (event.is_object()) {
    auto organizer = event.find("organizer");
    if (organizer != event.end() && is_true(*organizer, "self")) return std::unexpected(RsvpReject::Organizer);
  }
  if (!event.is_object() || !event.contains("attendees") || !event["attendees"].is_array() || event["attendees"].empty())
    return std::unexpected(RsvpReject::SelfNotInAttendees);
  nlohmann::json attendees = event["attendees"];
  nlohmann::json* own = nullptr;
  for (auto& entry : attendees) {
    if (is_true(entry, "self")) {
      own = &entry;
      break;
    }
  }
  if (own == nullptr) {
    for (auto& entry : attendees) {
      if (!entry.is_object()) continue;
      auto email = entry.find("email");
      if (email != entry.end() && email->is_string() && ascii::ieq(email->get<std::string>(), own_address)) {
        own = &entry;
        break;
      }
    }
  }
  if (own == nullptr) return std::unexpected(RsvpReject::SelfNotInAttendees);
  if (is_true(*own, "organizer")) return std::unexpected(RsvpReject::Organizer);
  (*own)["responseStatus"] = std::string(response_status);
  if (comment) {
    const auto trimmed = rsvp_trim(*comment);
    if (!trimmed.empty()) (*own)["comment"] = std::string(trimmed);
  }
  nlohmann::json body = nlohmann::json::object();
  body["attendees"] = std::move(attendees);
  return body;
}

std::optional<std::string> if_match_of(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  auto etag = event.find("etag");
  if (etag == event.end() || !etag->is_string()) return std::nullopt;
  return etag->get<std::string>();
}

error::IpcError reject_to_ipc(RsvpReject reject, std::string_view own_address) {
  switch (reject) {
    case RsvpReject::Organizer:
      return error::IpcError::validation_with_detail("error.calendar.self_not_in_attendees", "organizer");
    case RsvpReject::EventNotFound: return error::IpcError::not_found("error.calendar.event_not_found");
    case RsvpReject::SelfNotInAttendees: break;
  }
  auto keyed = error::split_keyed_message("error.calendar.self_not_in_attendees: " + std::string(own_address));
  return error::IpcError::validation_with_detail(std::move(keyed.key), keyed.detail.value_or(""));
}

}  // namespace brimlet::calendar::google_rsvp
