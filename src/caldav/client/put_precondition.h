#pragma once
// Which precondition a command's PUT sends, from the row's ETag and what the previous push of the same resource
// produced.
#include <optional>
#include <string>
#include <variant>

#include "caldav/prev_outcome.h"

namespace brimlet::caldav::client {

struct IfMatch {
  std::string etag;
  friend bool operator==(const IfMatch&, const IfMatch&) = default;
};
struct CreateSelfHeal {
  friend bool operator==(const CreateSelfHeal&, const CreateSelfHeal&) = default;
};
struct CreateStrict {
  friend bool operator==(const CreateStrict&, const CreateStrict&) = default;
};
using PutPrecondition = std::variant<IfMatch, CreateSelfHeal, CreateStrict>;

// The debug form used in log lines: `IfMatch("etag")`, `CreateSelfHeal`, `CreateStrict`.
std::string debug_text(const PutPrecondition& precondition);
// The ETag an update is sent under; none for a create.
std::optional<std::string> sent_under(const PutPrecondition& precondition);

struct IpcPutPre {
  struct Explicit {
    std::string etag;
  };
  struct FromPrevious {};
  struct NoEtag {};
  using Choice = std::variant<Explicit, FromPrevious, NoEtag>;

  std::optional<std::string> stored_etag;  // the row's etag, else its last known one
  Choice choice = FromPrevious{};

  PutPrecondition chain(const push_queue::PrevOutcome& previous) const;
};

// The precondition choice of a stored row from its columns.
IpcPutPre precondition_of_row(const std::optional<std::string>& etag, const std::optional<std::string>& push_status,
                              const std::optional<std::string>& last_known_etag);

}  // namespace brimlet::caldav::client
