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
  }
  return "?";
}

namespace {

struct Planned {
  ItemKind kind;
  bool removed = false;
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

}  // namespace

std::vector<Step> schedule_for(std::uint64_t seed, int steps) {
  Prng rng(seed);
  std::vector<Planned> items;
  std::vector<Step> out;
  const int first = rng.between(2, 4);
  for (int i = 0; i < first; ++i) out.push_back(create_step(rng, items));
  while (static_cast<int>(out.size()) < steps) {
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

std::string describe(const Step& s) {
  const std::string item = " #" + std::to_string(s.item);
  switch (s.op) {
    case Step::Op::create: return std::string("create ") + kind_name(s.kind);
    case Step::Op::update: return "update" + item;
    case Step::Op::move: return "move" + item;
    case Step::Op::remove: return "delete" + item;
    case Step::Op::other_edit: return "other client edits" + item + (s.unreadable ? " (unreadable)" : "");
    case Step::Op::fault:
      return std::string("fault ") + fault_name(s.fault) + " " + s.method + (s.cards ? " cards" : " calendars") +
             (s.ms ? " " + std::to_string(s.ms) + "ms" : "") + (s.item >= 0 ? item : "");
    case Step::Op::kill: return "kill -9 after " + std::to_string(s.ms) + "ms";
    case Step::Op::pause: return "pause " + std::to_string(s.ms) + "ms";
    case Step::Op::sync: return "sync";
  }
  return "?";
}

std::string describe(const std::vector<Step>& steps) {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) out += "  " + std::to_string(i) + ": " + describe(steps[i]) + "\n";
  return out;
}

}  // namespace brimlet::testing::push_faults
