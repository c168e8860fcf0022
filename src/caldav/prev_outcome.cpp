/*
 * Reads the ETag from the three outcomes that can carry one; the other five, like a carrier
 * holding none, give nullopt.
 */
#include "caldav/prev_outcome.h"

namespace brimlet::caldav::push_queue {

std::optional<std::string> server_copy_of(const PrevOutcome& outcome) {
  if (const auto* pushed = std::get_if<Pushed>(&outcome)) return pushed->etag;
  if (const auto* conflict = std::get_if<Conflict>(&outcome)) return conflict->server_copy;
  if (const auto* failed = std::get_if<Failed>(&outcome)) return failed->server_copy;
  return std::nullopt;
}

}  // namespace brimlet::caldav::push_queue
