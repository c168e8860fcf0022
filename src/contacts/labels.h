#pragma once
// The six label enumerations of contact fields: the texts a caller may send (compared after Unicode lower-casing,
// untrimmed), the one text each value is stored as, and the value's own name, which the web UI receives.
#include <string_view>

namespace brimlet::contacts::labels {

enum class PhoneLabel { Mobile, Home, Work, Assistant, Pager, Company, Car, Radio, Fax, Other, Custom, NoLabel };
enum class EmailLabel { Home, Work, Other, Custom, NoLabel };
enum class ImLabel { Home, Work, Other, Custom };
enum class EventDateLabel { Birthday, Anniversary, Other, Custom, NoLabel };
enum class RelationLabel {
  Manager, Assistant, Spouse, Mother, Father, Child, Friend, Partner, Parent, Brother, Sister, Relative,
  ReferredBy, DomesticPartner, Other, Custom, NoLabel
};
enum class WebsiteLabel {
  HomePage, LinkedIn, Blog, Profile, Facebook, Twitter, Instagram, GitHub, Skype, WhatsApp, Other, Custom, NoLabel
};

// Never fails: a text that matches nothing is Other.
PhoneLabel phone_from_str(std::string_view text);
EmailLabel email_from_str(std::string_view text);
ImLabel im_from_str(std::string_view text);
EventDateLabel event_date_from_str(std::string_view text);
RelationLabel relation_from_str(std::string_view text);
WebsiteLabel website_from_str(std::string_view text);

// The stored text ("mobile", "", ...).
std::string_view as_str(PhoneLabel v);
std::string_view as_str(EmailLabel v);
std::string_view as_str(ImLabel v);
std::string_view as_str(EventDateLabel v);
std::string_view as_str(RelationLabel v);
std::string_view as_str(WebsiteLabel v);

// The value's name ("Mobile", "NoLabel", ...).
std::string_view json_name(PhoneLabel v);
std::string_view json_name(EmailLabel v);
std::string_view json_name(ImLabel v);
std::string_view json_name(EventDateLabel v);
std::string_view json_name(RelationLabel v);
std::string_view json_name(WebsiteLabel v);

}  // namespace brimlet::contacts::labels
