#pragma once
// What the previous writer of one server resource reports to the next, through the write-order queue.
#include <optional>
#include <string>
#include <variant>

namespace brimlet::caldav::push_queue {

struct First {};
struct Abandoned {};
struct Pushed {
  std::optional<std::string> etag;
};
// A write refused or failed on a resource known to have a server copy names the ETag it was sent under (or, sent
// nothing, the one it was handed), so that the next holder never takes the resource for new.
struct Conflict {
  std::optional<std::string> server_copy;
};
struct Failed {
  std::optional<std::string> server_copy;
};
struct Skipped {};
struct KeepStored {};
// The previous holder moved the resource away from this key: the old place must not be written again.
struct Moved {};
using PrevOutcome = std::variant<First, Abandoned, Pushed, Conflict, Failed, Skipped, KeepStored, Moved>;

// The ETag of the server copy an outcome knows of: what a write produced, or what a refused one was sent under.
std::optional<std::string> server_copy_of(const PrevOutcome& outcome);

}  // namespace brimlet::caldav::push_queue
