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

PutPrecondition IpcPutPre::chain(const push_queue::PrevOutcome& previous) const {
  if (const auto* given = std::get_if<Explicit>(&choice)) return IfMatch{given->etag};
  if (std::holds_alternative<NoEtag>(choice)) return CreateStrict{};
  if (const auto* pushed = std::get_if<push_queue::Pushed>(&previous)) {
    if (pushed->etag) return IfMatch{*pushed->etag};
    return CreateSelfHeal{};
  }
  const bool refused = std::holds_alternative<push_queue::Conflict>(previous) ||
                       std::holds_alternative<push_queue::Failed>(previous) ||
                       std::holds_alternative<push_queue::KeepStored>(previous);
  if (!refused) return CreateSelfHeal{};  // First, Abandoned, Skipped
  if (stored_etag) return IfMatch{*stored_etag};
  return CreateStrict{};
}

}  // namespace brimlet::caldav::client
