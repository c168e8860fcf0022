#pragma once
// What the program told about an edit, set against what the server held then: which edit a failure or conflict
// event names, and whether the server held that edit's own text when it was told. The program's events carry the
// row and the status, nothing of the edit, so an event names the edit of the request it followed: a conflict the
// text its last request met 412 with, another failure its last write request's. Texts are told apart by their titles,
// which the runs make unique per edit.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/push_faults/fault_invariants.h"

namespace brimlet::testing::push_faults {

// An item's copy on the server at one moment, as its record of writes has it.
struct HeldCopy {
  std::string location;  // "collection/resource"
  std::vector<std::string> titles;
  std::string content_by;  // who wrote its text last: "client" (the program) or "other"
  std::string moved_by;    // who moved it last; empty: never moved
  std::string etag;        // the ETag its text was written under (a move keeps it)
  bool readable = true;    // false: a text the program cannot read (another client's, as the runs write them)
  std::string partstat{};  // the user's answer in it (partstat_of)
};

class ServerRecord {
 public:
  explicit ServerRecord(const Observed& seen);

  // The index of the edit of `item` a telling at `at` names (a conflict or a refusal: the text its last request met
  // 412 or that refusal with; an update's or a create's `op` names no delete); -1 when none does.
  int named_edit(const Item& item, const std::string& op, int status, double at) const;
  // A push may stop at a read before its write (the server's copy of a resource another item's unsent edit shares
  // with it): a failure without a status told after a read of the resource failed (or was cut off) since its last
  // write names the user's newest edit of a text (of a delete: the delete), which never went out, not the text that
  // last reached the server. -1: none.
  int edit_stopped_at_a_read(const Item& item, const std::vector<const DavRequest*>& writes, double at,
                             bool a_delete = false) const;
  // A delete that knows no version of the item reads its address first and gives way to another client's copy there
  // (412) before any DELETE goes out: such a refusal names the user's newest delete made before it. -1: none.
  int delete_refused_at_a_read(const Item& item, const std::vector<const DavRequest*>& writes, double at) const;
  // The item's copy at `at`; none when the server held none.
  std::optional<HeldCopy> copy_at(const Item& item, double at) const;
  // The item's copy at `location` ("collection/resource") at `at`; none when the server held none there.
  std::optional<HeldCopy> copy_at(const Item& item, double at, const std::string& location) const;
  // How many copies of the item the server held at `at`.
  int copies_at(const Item& item, double at) const;
  // Whether the server held the edit's own text (or, for a move, the item where it took it; for a delete, nothing)
  // at `at`, written there by the program and not changed by another client since.
  bool held_own(const Item& item, int edit, double at) const;
  // Whether a request carrying the edit was answered with a success (a 2xx, not a 207) before `at`, to a program
  // that lived to hear it (no kill from the request's start until kAnswerHeardSeconds after its answer).
  bool answered_ok(const Item& item, int edit, double at) const;

 private:
  std::vector<const DavRequest*> writes_of(const Item& item, double before) const;
  int edit_of(const Item& item, const DavRequest& r) const;
  // The item's copy at `at` (the one at `location` when given), and the last write of it then (its op and who made
  // it); `held`, when given, counts its copies then.
  std::optional<HeldCopy> replay(const Item& item, double at, std::string& last_op, std::string& last_by,
                                 int* held = nullptr, const std::string* location = nullptr) const;

  const Observed& seen_;
  // "collection/resource" -> the UIDs of every text ever written there (a resource may hold several events)
  std::map<std::string, std::vector<std::string>> uid_at_;
};

// "collection/resource" of a request's path (percent-decoded), or the path itself outside the DAV homes.
std::string location_of(const std::string& path);

}  // namespace brimlet::testing::push_faults
