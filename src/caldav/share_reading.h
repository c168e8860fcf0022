#pragma once
// The sharing answers a CalDAV server sends, read without any network: who a collection is shared with (the
// CalendarServer invite property and the DAV owner), what a share notification says (an invitation to another
// user's collection, or the reply of a person this account invited), and the hrefs of a multistatus listing. The
// element-name rules are here too: a local name matches in its written, hyphenated or camel-case form.
// Nothing here throws or allocates beyond the answer; a document the reader refuses gives the reader's text.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimlet::caldav::invitations {

enum class InviteeStatus { Owner, Accepted, Declined, NoResponse, Tentative };
std::string_view name(InviteeStatus status);
enum class InviteKind { Notification, Reply, Neither };

bool local_name_matches(std::string_view local_name, const std::vector<std::string_view>& candidates);
bool is_share_ns(std::string_view namespace_uri);
std::optional<InviteeStatus> match_invitee_status(std::string_view local_name);
InviteKind matches_invite_kind(std::string_view local_name);

struct CalendarShareInvitee {
  std::string email;
  std::optional<std::string> display_name;
  InviteeStatus status = InviteeStatus::NoResponse;
  bool can_edit = false;
  bool is_owner = false;
  friend bool operator==(const CalendarShareInvitee&, const CalendarShareInvitee&) = default;
};

enum class ComponentKind { Event, Task, None };

struct InviteData {
  std::string uid, href, host_url, organizer_cn, summary;
  bool no_access = false;
  ComponentKind component = ComponentKind::None;
  friend bool operator==(const InviteData&, const InviteData&) = default;
};
struct ReplyData {
  std::string reply_href, host_url, summary;
  bool accepted = false;
  friend bool operator==(const ReplyData&, const ReplyData&) = default;
};
struct UnknownShape {
  friend bool operator==(const UnknownShape&, const UnknownShape&) = default;
};
using NotificationBody = std::variant<InviteData, ReplyData, UnknownShape>;

// The invite property's entries in document order, then the owner put in front when it is not among them; none
// (with `failure` set) when the document cannot be read.
std::optional<std::vector<CalendarShareInvitee>> read_invitees(std::string_view body, std::string& failure);
// The notification's kind and fields; a document of no known kind is UnknownShape.
std::optional<NotificationBody> read_notification(std::string_view body, std::string& failure);
// The first href of every DAV response, in order.
std::optional<std::vector<std::string>> read_multistatus_hrefs(std::string_view body, std::string& failure);

}  // namespace brimlet::caldav::invitations
