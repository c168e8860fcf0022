#include "integration/push_faults/fault_schedule.h"

#include <array>

namespace brimlet::testing::push_faults {

std::uint64_t Prng::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int Prng::below(int n) { return n <= 1 ? 0 : static_cast<int>(next() % static_cast<std::uint64_t>(n)); }

const char* kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::event: return "event";
    case ItemKind::todo: return "todo";
    case ItemKind::card: return "card";
    case ItemKind::series: return "series";
  }
  return "?";
}

namespace {

struct Planned {
  ItemKind kind;
  bool removed = false;  // by the user
  bool gone = false;     // off the server by another client's or the user's delete, restorable
  bool invitation = false;  // delivered by another client's server with the user as its attendee
};

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::hold_before: return "hold_before";
    case Fault::hold_after: return "hold_after";
    case Fault::drop_before: return "drop_before";
    case Fault::drop_after: return "drop_after";
    case Fault::hang_after: return "hang_after";
    case Fault::cut: return "cut";
    case Fault::refuse_5xx: return "refuse_5xx";
    case Fault::refuse_5xx_after: return "refuse_5xx_after";
    case Fault::other_first: return "other_first";
    case Fault::ok_200_after: return "ok_200_after";
    case Fault::multi_207_after: return "multi_207_after";
    case Fault::multi_207_before: return "multi_207_before";
    case Fault::refuse_for_good: return "refuse_for_good";
    case Fault::no_etag_after: return "no_etag_after";
  }
  return "?";
}

// A live item of the schedule, or -1 when none is; `calendar_only` leaves cards out (moves, unreadable copies).
int pick_item(Prng& rng, const std::vector<Planned>& items, bool calendar_only) {
  std::vector<int> live;
  for (int i = 0; i < static_cast<int>(items.size()); ++i)
    if (!items[i].removed && (!calendar_only || items[i].kind != ItemKind::card)) live.push_back(i);
  if (live.empty()) return -1;
  return live[rng.below(static_cast<int>(live.size()))];
}

Step create_step(Prng& rng, std::vector<Planned>& items) {
  static constexpr std::array kKinds{ItemKind::event, ItemKind::todo, ItemKind::card};
  Step s{.op = Step::Op::create, .kind = kKinds[rng.below(3)]};
  s.item = static_cast<int>(items.size());
  items.push_back({s.kind});
  return s;
}

Step fault_step(Prng& rng, const std::vector<Planned>& items) {
  Step s{.op = Step::Op::fault};
  s.cards = rng.chance(30);
  switch (rng.below(9)) {
    case 0: s.fault = Fault::hold_before; break;
    case 1: case 2: s.fault = Fault::hold_after; break;
    case 3: s.fault = Fault::drop_before; break;
    case 4: s.fault = Fault::drop_after; break;
    case 5: s.fault = Fault::cut; break;
    case 6: s.fault = Fault::refuse_5xx; break;
    case 7: s.fault = Fault::refuse_5xx_after; break;
    default: s.fault = Fault::other_first; break;
  }
  static constexpr std::array kWrites{"PUT", "PUT", "PUT", "DELETE", "MOVE"};
  static constexpr std::array kReads{"GET", "GET", "HEAD", "REPORT"};
  switch (s.fault) {
    case Fault::hold_before:
    case Fault::hold_after:
      s.method = kWrites[rng.below(kWrites.size())];
      s.ms = rng.between(300, 1800);
      break;
    case Fault::drop_before:
    case Fault::refuse_5xx:
      s.method = rng.chance(50) ? kWrites[rng.below(kWrites.size())] : kReads[rng.below(kReads.size())];
      break;
    case Fault::drop_after:
    case Fault::refuse_5xx_after:
    case Fault::hang_after:
    case Fault::ok_200_after:
    case Fault::multi_207_after:
    case Fault::multi_207_before:
    case Fault::refuse_for_good:
    case Fault::no_etag_after:
      s.method = kWrites[rng.below(kWrites.size())];
      break;
    case Fault::cut:
      s.method = rng.chance(60) ? "GET" : "REPORT";
      break;
    case Fault::other_first:
      s.method = rng.chance(80) ? "PUT" : "DELETE";
      s.item = pick_item(rng, items, false);
      if (s.item >= 0) s.cards = items[s.item].kind == ItemKind::card;
      break;
  }
  // Cards are never moved, and an address book answers no MOVE.
  if (s.cards && s.method == "MOVE") s.method = "PUT";
  return s;
}

enum class Pick { any, calendar, series, card, gone, invitation };

int pick(Prng& rng, const std::vector<Planned>& items, Pick which) {
  std::vector<int> fit;
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    const Planned& p = items[i];
    const bool live = !p.removed && !p.gone;
    const bool ok = which == Pick::gone       ? p.gone
                    : which == Pick::any      ? live
                    : which == Pick::calendar ? live && p.kind != ItemKind::card
                    : which == Pick::series   ? live && p.kind == ItemKind::series
                    : which == Pick::invitation ? live && p.invitation
                                              : live && p.kind == ItemKind::card;
    if (ok) fit.push_back(i);
  }
  return fit.empty() ? -1 : fit[rng.below(static_cast<int>(fit.size()))];
}

// One of the widened classes, drawn from its own stream; nothing when the class has no item to act on.
void widened_step(Prng& rng, std::vector<Planned>& items, std::vector<Step>& out) {
  using Op = Step::Op;
  switch (rng.below(16)) {
    case 0:
    case 1:
    case 2: {
      // A MOVE the server carries out and answers 200 (a success) or 207 (not one), and a move to meet it.
      const int item = pick(rng, items, Pick::calendar);
      if (item < 0) return;
      out.push_back({.op = Op::fault, .fault = rng.chance(50) ? Fault::ok_200_after : Fault::multi_207_after,
                     .method = "MOVE"});
      out.push_back({.op = Op::move, .item = item});
      if (rng.chance(50)) out.push_back({.op = Op::update, .item = item});
      return;
    }
    case 3: {
      const bool cards = rng.chance(35);
      out.push_back({.op = Op::fault, .fault = Fault::cut, .method = "HEAD", .cards = cards});
      const int item = pick(rng, items, cards ? Pick::card : Pick::calendar);
      if (item >= 0) out.push_back({.op = Op::update, .item = item});
      return;
    }
    case 4: {
      const int item = pick(rng, items, Pick::calendar);
      if (item >= 0) out.push_back({.op = Op::other_edit, .item = item, .other = Other::move});
      return;
    }
    case 5: {
      const int item = pick(rng, items, Pick::any);
      if (item < 0) return;
      out.push_back({.op = Op::other_edit, .item = item, .other = Other::remove});
      items[item].gone = true;
      if (rng.chance(50)) out.push_back({.op = Op::update, .item = item});
      return;
    }
    case 6: {
      // Another client brings back the text last deleted, by it or by the user: the same text, a new ETag.
      const int item = pick(rng, items, Pick::gone);
      if (item < 0) return;
      out.push_back({.op = Op::other_edit, .item = item, .other = Other::restore});
      items[item].gone = false;
      if (!items[item].removed && rng.chance(50)) out.push_back({.op = Op::update, .item = item});
      return;
    }
    case 7: {
      const int item = pick(rng, items, Pick::card);
      if (item < 0) return;
      out.push_back({.op = Op::other_edit, .item = item, .unreadable = true});
      if (rng.chance(60)) out.push_back({.op = Op::update, .item = item});
      return;
    }
    case 8:
      if (items.size() < 8) {
        out.push_back({.op = Op::create, .kind = ItemKind::series, .item = static_cast<int>(items.size())});
        items.push_back({ItemKind::series});
      }
      return;
    case 9:
    case 10: {
      const int item = pick(rng, items, Pick::series);
      if (item >= 0) out.push_back({.op = Op::exception, .item = item, .occurrence = rng.between(1, 2)});
      return;
    }
    case 11: {
      // A split ends the series before its fourth occurrence and makes a new series of the rest: a new item.
      const int item = pick(rng, items, Pick::series);
      if (item < 0 || items.size() >= 9) return;
      out.push_back({.op = Op::split, .kind = ItemKind::series, .item = item});
      items.push_back({ItemKind::series});
      return;
    }
    default: {
      // A write the server holds for seconds before carrying it out, its sender killed meanwhile; after the
      // restart the user deletes or moves the item, and only then is the dead sender's request carried out.
      const bool creates = rng.chance(40);
      int item = -1;
      if (creates) {
        out.push_back({.op = Op::fault, .fault = Fault::hold_before, .method = "PUT", .ms = rng.between(3000, 5000)});
        static constexpr std::array kKinds{ItemKind::event, ItemKind::todo, ItemKind::card};
        const ItemKind kind = kKinds[rng.below(3)];
        out.back().cards = kind == ItemKind::card;
        item = static_cast<int>(items.size());
        out.push_back({.op = Op::create, .kind = kind, .item = item});
        items.push_back({kind});
      } else {
        item = pick(rng, items, Pick::any);
        if (item < 0) return;
        const bool moves = items[item].kind != ItemKind::card && rng.chance(40);
        out.push_back({.op = Op::fault, .fault = Fault::hold_before, .method = moves ? "MOVE" : "PUT",
                       .cards = items[item].kind == ItemKind::card, .ms = rng.between(3000, 5000)});
        out.push_back({.op = moves ? Op::move : Op::update, .item = item});
      }
      const int held = out[out.size() - 2].ms;
      out.push_back({.op = Op::kill, .ms = rng.between(100, 400)});
      if (items[item].kind != ItemKind::card && rng.chance(40)) {
        out.push_back({.op = Op::move, .item = item});
      } else {
        out.push_back({.op = Op::remove, .item = item});
        items[item].removed = true;
        items[item].gone = true;
      }
      out.push_back({.op = Op::pause, .ms = held + 500});
      return;
    }
  }
}

// What the server does for the whole run, decided first.
void server_modes(Prng& rng, std::vector<Step>& out) {
  if (rng.chance(25)) out.push_back({.op = Step::Op::server, .mode = ServerMode::rewrites_calendars});
  if (rng.chance(25)) out.push_back({.op = Step::Op::server, .mode = ServerMode::rewrites_cards});
  if (rng.chance(20)) out.push_back({.op = Step::Op::server, .mode = ServerMode::home_refuses_queries});
}

// The further stream's: how the server words its versions, and whether a calendar refuses the UID search.
void further_server_modes(Prng& rng, std::vector<Step>& out) {
  const int versions = rng.below(100);
  if (versions < 35) out.push_back({.op = Step::Op::server, .mode = ServerMode::versions_of_members});
  else if (versions < 65) out.push_back({.op = Step::Op::server, .mode = ServerMode::versions_of_last_written});
  if (rng.chance(25)) out.push_back({.op = Step::Op::server, .mode = ServerMode::home_calendar_refuses_uid_search});
}

// One of the further classes, drawn from a third stream; nothing when the class has no item to act on.
void further_step(Prng& rng, std::vector<Planned>& items, std::vector<Step>& out) {
  using Op = Step::Op;
  switch (rng.below(8)) {
    case 0: {
      // A write the server takes and answers with no ETag, and the read that asks for its version refused on every
      // try.
      const int item = pick(rng, items, Pick::any);
      if (item < 0) return;
      const bool cards = items[item].kind == ItemKind::card;
      out.push_back({.op = Op::fault, .fault = Fault::no_etag_after, .method = "PUT", .cards = cards});
      out.push_back({.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .cards = cards, .times = 6});
      out.push_back({.op = Op::update, .item = item});
      return;
    }
    case 1: {
      // A refusal for good: the edit is held as refused until the user's next change of the item.
      const int item = pick(rng, items, Pick::any);
      if (item < 0) return;
      static constexpr std::array kStatuses{403, 413, 415};
      out.push_back({.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT",
                     .cards = items[item].kind == ItemKind::card, .status = kStatuses[rng.below(3)]});
      out.push_back({.op = Op::update, .item = item});
      if (rng.chance(30)) out.push_back({.op = Op::sync});
      return;
    }
    case 2: {
      // Another client imports the item into the other calendar; then often deletes the first copy, and the user
      // deletes or edits the item: the copy elsewhere is another item of the program's, never this one.
      const int item = pick(rng, items, Pick::calendar);
      if (item < 0) return;
      out.push_back({.op = Op::other_edit, .item = item, .other = Other::copy_elsewhere});
      if (rng.chance(50)) out.push_back({.op = Op::sync});
      if (rng.chance(60)) {
        out.push_back({.op = Op::other_edit, .item = item, .other = Other::remove});
        items[item].gone = true;
      }
      if (rng.chance(50)) {
        out.push_back({.op = Op::remove, .item = item});
        items[item].removed = items[item].gone = true;
      } else {
        out.push_back({.op = Op::update, .item = item});
      }
      return;
    }
    case 3:
    case 4: {
      // The user's edit, then another client's undo of it: the text before it put back under a new ETag.
      const int item = pick(rng, items, Pick::any);
      if (item < 0) return;
      if (rng.chance(70)) out.push_back({.op = Op::update, .item = item});
      out.push_back({.op = Op::pause, .ms = rng.between(300, 1500)});
      out.push_back({.op = Op::other_edit, .item = item, .other = Other::undo});
      if (rng.chance(40)) out.push_back({.op = Op::sync});
      return;
    }
    case 5: {
      // A conflict whose pull after it is held, the program killed while it waits.
      const int item = pick(rng, items, Pick::any);
      if (item < 0) return;
      const bool cards = items[item].kind == ItemKind::card;
      out.push_back({.op = Op::fault, .item = item, .fault = Fault::other_first, .method = "PUT", .cards = cards});
      out.push_back({.op = Op::fault, .fault = Fault::hold_before, .method = cards ? "REPORT" : "PROPFIND",
                     .cards = cards, .ms = 4000});
      out.push_back({.op = Op::update, .item = item});
      out.push_back({.op = Op::kill, .ms = rng.between(300, 1500)});
      return;
    }
    default: {
      // Another client's edit, and the user's edit made while a pass takes that copy.
      const int item = pick(rng, items, Pick::any);
      if (item < 0 || items[item].kind == ItemKind::todo) return;
      out.push_back({.op = Op::other_edit, .item = item});
      out.push_back({.op = Op::update, .item = item, .beside_pass = true});
      return;
    }
  }
}

// One of the delivered classes, drawn from a fourth stream; nothing when the class has no item to act on.
void delivered_step(Prng& rng, std::vector<Planned>& items, std::vector<Step>& out) {
  using Op = Step::Op;
  static constexpr std::array kAnswers{"ACCEPTED", "DECLINED", "TENTATIVE"};
  const auto answer = [&](int item) { out.push_back({.op = Op::answer, .item = item, .partstat = kAnswers[rng.below(3)]}); };
  switch (rng.below(6)) {
    case 0:
    case 1: {
      // An invitation delivered into the calendar and read by a pass; the user answers it, another client (the
      // organizer's server, the user's other device) edits the same event before the answer, as it is sent (a 412
      // the answer cannot avoid) or after it.
      if (items.size() >= 9) return;
      const int item = static_cast<int>(items.size());
      out.push_back({.op = Op::other_edit, .item = item, .other = Other::invite});
      items.push_back({.kind = ItemKind::event, .invitation = true});
      out.push_back({.op = Op::sync});
      if (rng.chance(40)) out.push_back({.op = Op::other_edit, .item = item});
      if (rng.chance(30)) out.push_back({.op = Op::fault, .item = item, .fault = Fault::other_first, .method = "PUT"});
      answer(item);
      if (rng.chance(40)) answer(item);
      if (rng.chance(30)) out.push_back({.op = Op::other_edit, .item = item});
      return;
    }
    case 2: {
      // An answer whose write the server holds, takes without an answer, refuses for now or for good, or answers
      // without an ETag; then an edit of the event or a kill.
      const int item = pick(rng, items, Pick::invitation);
      if (item < 0) return;
      static constexpr std::array kFaults{Fault::hold_after, Fault::drop_after, Fault::refuse_5xx, Fault::no_etag_after,
                                          Fault::refuse_for_good};
      Step fault{.op = Op::fault, .fault = kFaults[rng.below(5)], .method = "PUT"};
      if (fault.fault == Fault::hold_after) fault.ms = rng.between(500, 2000);
      if (fault.fault == Fault::refuse_for_good) fault.status = 403;
      out.push_back(fault);
      answer(item);
      if (rng.chance(50)) out.push_back({.op = Op::update, .item = item});
      if (fault.fault == Fault::hold_after && rng.chance(50)) out.push_back({.op = Op::kill, .ms = rng.between(0, fault.ms)});
      return;
    }
    default: {
      // One resource holding two events of their own UIDs (an imported calendar kept whole), read by a pass: the
      // user edits one and at once the other (the second write made over the resource the first changed), beside
      // another client's edit of the resource, and now and then moves or deletes one, or another client deletes it.
      if (items.size() >= 8) return;
      const int first = static_cast<int>(items.size());
      out.push_back({.op = Op::other_edit, .item = first, .other = Other::import});
      items.push_back({ItemKind::event});
      items.push_back({ItemKind::event});
      out.push_back({.op = Op::sync});
      const int one = first + rng.below(2), other = 2 * first + 1 - one;
      if (rng.chance(30)) out.push_back({.op = Op::other_edit, .item = other});
      out.push_back({.op = Op::update, .item = one});
      if (rng.chance(70)) out.push_back({.op = Op::update, .item = other});
      const int roll = rng.below(100);
      if (roll < 25) {
        out.push_back({.op = Op::remove, .item = one});
        items[one].removed = items[one].gone = true;
      } else if (roll < 45) {
        out.push_back({.op = Op::move, .item = one});
      } else if (roll < 60) {
        out.push_back({.op = Op::other_edit, .item = other, .other = Other::remove});
        items[other].gone = items[one].gone = true;
      }
      return;
    }
  }
}

std::vector<Step> make_schedule(std::uint64_t seed, int steps, bool widened) {
  Prng rng(seed);
  // The widened classes come from a stream of their own, so that the first stream draws what it always drew.
  Prng wide(seed ^ 0x77D1DE5Eull);
  // The further classes come from a third, their steps left out of the count: the widened schedule draws as many
  // steps of its own as it always drew.
  Prng further(seed ^ 0x5EC0DF17ull);
  // The delivered classes from a fourth, left out of the count too.
  Prng delivered(seed ^ 0xDE11BE2Dull);
  std::vector<Planned> items;
  std::vector<Step> out;
  int uncounted = 0;
  const auto counted = [&] { return static_cast<int>(out.size()) - uncounted; };
  if (widened) server_modes(wide, out);
  if (widened) {
    const auto before = out.size();
    further_server_modes(further, out);
    uncounted += static_cast<int>(out.size() - before);
  }
  const int first = rng.between(2, 4);
  for (int i = 0; i < first; ++i) out.push_back(create_step(rng, items));
  if (widened && wide.chance(50)) {
    out.push_back({.op = Step::Op::create, .kind = ItemKind::series, .item = static_cast<int>(items.size())});
    items.push_back({ItemKind::series});
  }
  int further_classes = 0, delivered_classes = 0;
  while (counted() < steps) {
    if (widened && further_classes < 4 && further.chance(10)) {
      const auto before = out.size();
      further_step(further, items, out);
      uncounted += static_cast<int>(out.size() - before);
      ++further_classes;
    }
    if (widened && delivered_classes < 3 && delivered.chance(9)) {
      const auto before = out.size();
      delivered_step(delivered, items, out);
      uncounted += static_cast<int>(out.size() - before);
      ++delivered_classes;
    }
    if (widened && wide.chance(30)) {
      widened_step(wide, items, out);
      continue;
    }
    const int roll = rng.below(100);
    if (roll < 30) {
      const int item = pick_item(rng, items, false);
      if (item >= 0) out.push_back({.op = Step::Op::update, .item = item});
    } else if (roll < 36) {
      if (items.size() < 7) out.push_back(create_step(rng, items));
    } else if (roll < 43) {
      const int item = pick_item(rng, items, true);
      if (item >= 0) out.push_back({.op = Step::Op::move, .item = item});
    } else if (roll < 48) {
      const int item = pick_item(rng, items, false);
      if (item >= 0) {
        out.push_back({.op = Step::Op::remove, .item = item});
        items[item].removed = true;
        items[item].gone = true;
      }
    } else if (roll < 58) {
      const bool unreadable = rng.chance(25);
      const int item = pick_item(rng, items, unreadable);
      if (item >= 0) out.push_back({.op = Step::Op::other_edit, .item = item, .unreadable = unreadable});
    } else if (roll < 82) {
      Step fault = fault_step(rng, items);
      if (fault.fault == Fault::other_first && fault.item < 0) continue;
      out.push_back(fault);
      // A held or unanswered write is what a kill must meet: often an edit follows at once, and a kill soon after.
      if (rng.chance(60)) {
        const int item = fault.item >= 0 ? fault.item : pick_item(rng, items, false);
        if (item >= 0) out.push_back({.op = Step::Op::update, .item = item});
      }
      if (fault.fault == Fault::hold_after && rng.chance(40)) out.push_back({.op = Step::Op::kill, .ms = rng.between(0, fault.ms)});
    } else if (roll < 86) {
      // A write carried out whose answer never comes, cut by a kill: the case a restart must settle.
      const int item = pick_item(rng, items, false);
      if (item < 0) continue;
      Step hang{.op = Step::Op::fault, .item = -1, .fault = Fault::hang_after, .method = "PUT",
                .cards = items[item].kind == ItemKind::card};
      out.push_back(hang);
      out.push_back({.op = Step::Op::update, .item = item});
      out.push_back({.op = Step::Op::update, .item = item});
      out.push_back({.op = Step::Op::kill, .ms = rng.between(100, 1200)});
    } else if (roll < 92) {
      out.push_back({.op = Step::Op::kill, .ms = rng.between(0, 1500)});
    } else if (roll < 96) {
      out.push_back({.op = Step::Op::pause, .ms = rng.between(200, 1500)});
    } else {
      out.push_back({.op = Step::Op::sync});
    }
  }
  return out;
}

// A kill's or pause's wait for an answer, as the schedule prints it.
std::string once_answered(const Step& s) {
  if (s.method.empty()) return "";
  return "once a " + s.method + (s.cards ? " of cards" : "") + " is answered" +
         (s.status ? " " + std::to_string(s.status) : "") + ", ";
}

}  // namespace

std::vector<Step> schedule_for(std::uint64_t seed, int steps) { return make_schedule(seed, steps, false); }
std::vector<Step> widened_schedule_for(std::uint64_t seed, int steps) { return make_schedule(seed, steps, true); }

std::string describe(const Step& s) {
  const std::string item = " #" + std::to_string(s.item);
  switch (s.op) {
    case Step::Op::create: return std::string("create ") + kind_name(s.kind);
    case Step::Op::update: return "update" + item + (s.beside_pass ? " while a pass runs" : "");
    case Step::Op::move: return "move" + item;
    case Step::Op::remove: return "delete" + item;
    case Step::Op::other_edit:
      switch (s.other) {
        case Other::edit: return "other client edits" + item + (s.unreadable ? " (unreadable)" : "");
        case Other::move: return "other client moves" + item;
        case Other::remove: return "other client deletes" + item;
        case Other::restore: return "other client restores" + item + " (the text last deleted)";
        case Other::copy: return "other client copies" + item + " beside itself";
        case Other::copy_elsewhere: return "other client copies" + item + " into the other calendar";
        case Other::undo: return "other client undoes" + item + " (the text before the current one put back)";
        case Other::invite: return "another client's server delivers an invitation, item" + item;
        case Other::import:
          return "other client imports one resource holding " + std::string(s.kind == ItemKind::todo ? "to-dos" : "items") +
                 item + " and #" + std::to_string(s.item + 1);
        case Other::cut_reads: return "every read of" + item + " cut short";
        case Other::whole_reads: return "reads of" + item + " whole again";
      }
      return "?";
    case Step::Op::exception: return "edit occurrence " + std::to_string(s.occurrence) + " of" + item;
    case Step::Op::split: return "split" + item + " at its fourth occurrence";
    case Step::Op::server:
      switch (s.mode) {
        case ServerMode::rewrites_calendars: return "server rewrites calendar texts (PRODID)";
        case ServerMode::rewrites_cards: return "server rewrites cards (REV, PRODID)";
        case ServerMode::home_refuses_queries: return "server refuses calendar-query on the home (403)";
        case ServerMode::versions_of_members: return "server's ETags hash the text, its versions the members";
        case ServerMode::versions_of_last_written: return "server's collection versions hash the text written last";
        case ServerMode::home_calendar_refuses_uid_search: return "calendar home refuses the UID search (403)";
      }
      return "?";
    case Step::Op::fault:
      return std::string("fault ") + fault_name(s.fault) + " " + s.method + (s.cards ? " cards" : " calendars") +
             (s.status ? " " + std::to_string(s.status) : "") + (s.ms ? " " + std::to_string(s.ms) + "ms" : "") +
             (s.item >= 0 ? item : "") + (s.after ? " after " + std::to_string(s.after) + " answered" : "") +
             (s.times != 1 ? " x" + std::to_string(s.times) : "");
    case Step::Op::kill: return "kill -9 " + once_answered(s) + "after " + std::to_string(s.ms) + "ms";
    case Step::Op::pause: return "pause " + once_answered(s) + std::to_string(s.ms) + "ms";
    case Step::Op::sync: return "sync";
    case Step::Op::answer: return "answer" + item + " " + s.partstat;
    case Step::Op::held_pass:
      return "pass, its multiget held until the user's delete" + item + " is answered";
  }
  return "?";
}

std::string describe(const std::vector<Step>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) out += "  " + std::to_string(i) + ": " + describe(steps[i]) + "\n";
  return out;
}

}  // namespace brimlet::testing::push_faults
