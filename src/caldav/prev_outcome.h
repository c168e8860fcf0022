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
struct Conflict {};
struct Failed {};
struct Skipped {};
struct KeepStored {};
// The previous holder moved the resource away from this key: the old place must not be written again.
struct Moved {};
using PrevOutcome = std::variant<First, Abandoned, Pushed, Conflict, Failed, Skipped, KeepStored, Moved>;

}  // namespace brimlet::caldav::push_queue
