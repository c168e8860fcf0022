#include "caldav/client/put_precondition.h"

namespace brimlet::caldav::client {

std::string debug_text(const PutPrecondition& precondition) {
  if (const auto* match = std::get_if<IfMatch>(&precondition)) {
    std::string out = "IfMatch(\"";
    for (char c : match->etag) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\")";
  }
  return std::holds_alternative<CreateSelfHeal>(precondition) ? "CreateSelfHeal" : "CreateStrict";
}

std::optional<std::string> sent_under(const PutPrecondition& precondition) {
  if (const auto* match = std::get_if<IfMatch>(&precondition)) return match->etag;
  return std::nullopt;
}

PutPrecondition IpcPutPre::chain(const push_queue::PrevOutcome& previous) const {
  if (const auto* given = std::get_if<Explicit>(&choice)) return IfMatch{given->etag};
  if (std::holds_alternative<NoEtag>(choice)) return CreateStrict{};
  // The previous holder wrote after this edit's row was read: what it wrote, or the copy it was refused or failed
  // against, is the newer knowledge (an edit saved while the create was on its way read no ETag at all).
  if (auto known = push_queue::server_copy_of(previous)) return IfMatch{*known};
  // An item that had a server copy is never sent as a create, whatever came before in this process (nothing, after
  // a restart): its edit goes under the ETag it is based on, and a 412 there is judged on the copy read back.
  if (stored_etag) return IfMatch{*stored_etag};
  const bool refused = std::holds_alternative<push_queue::Conflict>(previous) ||
                       std::holds_alternative<push_queue::Failed>(previous) ||
                       std::holds_alternative<push_queue::KeepStored>(previous);
  return refused ? PutPrecondition{CreateStrict{}} : PutPrecondition{CreateSelfHeal{}};
}

IpcPutPre precondition_of_row(const std::optional<std::string>& etag, const std::optional<std::string>& push_status,
                              const std::optional<std::string>& last_known_etag) {
  if (etag) return IpcPutPre{etag, IpcPutPre::Explicit{*etag}};
  // A row left "pending" by a push that a kill ended, or one that failed for now, is based on the version it was
  // edited on; an earlier push of this process may have moved it on since (FromPrevious hands that one on).
  if (last_known_etag) {
    if (push_status == "failed_transient") return IpcPutPre{last_known_etag, IpcPutPre::Explicit{*last_known_etag}};
    return IpcPutPre{last_known_etag, IpcPutPre::FromPrevious{}};
  }
  if (push_status == "failed_transient" || push_status == "failed_conflict") return IpcPutPre{std::nullopt, IpcPutPre::NoEtag{}};
  return IpcPutPre{std::nullopt, IpcPutPre::FromPrevious{}};
}

}  // namespace brimlet::caldav::client
