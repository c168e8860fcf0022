#pragma once
// What must hold after a run has healed, checked against the server's copies and its record of writes (plain
// code, so that its rules are read in one place): every edit the program answered OK is on the server, unless
// another client's edit got there first and won and the page was told (a conflict event, or the row's record);
// no other client's edit is written over by a text that was not made from it; nothing exists twice; every row is
// clean with the server's ETag, or shows why not; and an item the program had an ETag for is never sent as a create.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/push_faults/fault_schedule.h"

namespace brimlet::testing::push_faults {

// One edit the user made through a command, and whether the command answered OK.
struct UserEdit {
  enum class Op { create, update, move, remove };
  Op op = Op::update;
  std::string summary;     // the title (a card's name) it set
  std::string collection;  // where the item is after it (a calendar or book name)
  bool acked = false;
  double answered_at = 0;  // when the command answered, in seconds since the epoch
};

// One item of the run as the user made it.
struct Item {
  ItemKind kind = ItemKind::event;
  std::string id;   // the program's id; empty when its create was refused
  std::string uid;
  std::vector<UserEdit> edits;
  int other_edits = 0;  // how many times another client changed it
};

// A stored row of the program, as its database holds it.
struct Row {
  ItemKind kind = ItemKind::event;
  std::string id, uid, etag, url, push_status;
  bool dirty = false, deleted = false;
  bool out_of_date = false;  // the server holds a newer copy the program could not read
};

// A request the program sent to the DAV server, as the server's journal holds it.
struct DavRequest {
  std::string method, path, if_match, if_none_match;
};

struct Observed {
  nlohmann::json calendars;  // /__fake/dav/state "calendars"
  nlohmann::json books;      // /__fake/dav/cards/state "books"
  nlohmann::json history;    // /__fake/dav/history
  std::vector<Row> rows;
  std::set<std::string> conflict_named;  // ids a failure event with status 412 named
  std::vector<DavRequest> requests;      // in the order they arrived
};

std::vector<std::string> check_invariants(const std::vector<Item>& items, const Observed& seen);

// The copies the server brought back on its own after the user's delete or move of their item (a request it carried
// out after its sender's connection had ended, later than that delete or move was answered) that it still holds, and
// how many of them the program lists clean.
struct BroughtBack {
  int held = 0, listed = 0;
};
BroughtBack brought_back_copies(const std::vector<Item>& items, const Observed& seen);

// The title of a calendar text (SUMMARY) or the name of a card (FN); empty when it has none.
std::string title_of(const std::string& text, ItemKind kind);

}  // namespace brimlet::testing::push_faults
