#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "contacts/vcard/card_lines.h"
#include "contacts/vcard/card_blocks.h"
#include "contacts/vcard/card_name.h"
#include "contacts/vcard/card_params.h"
#include "contacts/vcard/vcard.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::vcard {
namespace {

namespace tu = mime_parser::mail;

// The properties a contact's parts are read from and written to. Every other line of a stored card is what another
// client wrote and this program does not read: an edit keeps it as it stands.
const std::set<std::string, std::less<>> kContactProperties{
    "UID", "FN", "N", "NICKNAME", "X-PHONETIC-FIRST-NAME", "X-PHONETIC-LAST-NAME", "X-PHONETIC-MIDDLE-NAME", "TEL",
    "EMAIL", "ADR", "ORG", "TITLE", "URL", "IMPP", "X-JABBER", "BDAY", "ANNIVERSARY", "X-ABDATE", "X-ABRELATEDNAMES",
    "X-RELATION", "NOTE", "X-BUSINESS-ACCOUNT", "X-BUSINESS-CUSTOMER-ID", "X-BUSINESS-GOVERNMENT-ID", "CATEGORIES",
    "PHOTO"};

struct LineName {
  std::string group, name;  // upper-cased; no group: empty
};

LineName name_of(std::string_view text) {
  text = tu::trim_ws(text);
  const auto colon = value_colon(text);
  if (colon == std::string_view::npos) return {};
  std::string name = tu::ascii_upper(text.substr(0, std::min(colon, text.find(';'))));
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {"", std::move(name)};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The parameter text between the property's name and its value's colon.
std::string_view params_of(std::string_view text) {
  text = tu::trim_ws(text);
  const auto head = text.substr(0, value_colon(text));
  const auto semi = head.find(';');
  return semi == std::string_view::npos ? std::string_view() : head.substr(semi + 1);
}

std::string_view value_of(std::string_view text) {
  text = tu::trim_ws(text);
  const auto colon = value_colon(text);
  return colon == std::string_view::npos ? std::string_view() : tu::trim_ws(text.substr(colon + 1));
}

// Where a block written anew goes: beside the lines of its kind.
std::string family_of(const std::string& name) {
  if (name == "X-JABBER") return "IMPP";
  if (name == "X-RELATION") return "X-ABRELATEDNAMES";
  return name;
}

void put(std::string& key, const std::optional<std::string>& value) {
  if (!value) {
    key += '-';
    return;
  }
  key += '+' + std::to_string(value->size()) + ':' + *value;
}

// What the contact's parts read from these lines (a property and its group's labels): equal keys are the same
// parts, and an empty key is nothing the contact holds.
std::string reading_key(const std::vector<std::string_view>& lines) {
  const LineName first = name_of(lines.front());
  if (first.name == "UID") return "uid:" + std::string(value_of(lines.front()));
  std::string card = "BEGIN:VCARD\r\n";
  for (const auto line : lines) {
    card += line;
    card += "\r\n";
  }
  card += "END:VCARD\r\n";
  auto parsed = parse_vcard_with_fallback_uid(card, std::string());
  std::string key;
  if (!parsed) return key;
  for (auto& field : parsed->fields) {
    // The formatted address is made from the parts on reading; no writer writes it.
    if (auto* address = std::get_if<fields::Address>(&field)) address->formatted.reset();
    const auto row = fields::to_data_columns(field);
    key += "field:";
    key += row.mime_type;
    for (const auto& column : row.data) put(key, column);
  }
  if (parsed->display_name) key += "fn:", put(key, parsed->display_name);
  if (parsed->categories) key += "categories:", put(key, parsed->categories);
  if (parsed->photo_url) key += "photo-url:", put(key, parsed->photo_url);
  if (parsed->photo) key += "photo:", put(key, parsed->photo->mime), put(key, parsed->photo->bytes);
  return key;
}

int item_number(const std::string& group) {
  if (!group.starts_with("ITEM") || group.size() == 4 || group.size() > 10) return 0;
  int n = 0;
  for (char c : std::string_view(group).substr(4)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string with_crlf(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 8);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) out += '\r';
    out += raw[i];
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::string revision_text(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[20] = {};
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// The properties a card holds at most once that an edit writes: one it writes replaces the stored one, whoever
// wrote that. (REV is moved in place; KIND, GENDER and PRODID are never written, so the stored ones stand.)
const std::set<std::string, std::less<>> kOnceProperties{"N", "BDAY", "ANNIVERSARY"};

struct StoredBlock {
  std::size_t line;
  const std::vector<std::size_t>* labels = nullptr;  // the label lines of its group
  std::string group, family, key;
  bool claimed = false;
  bool name = false;         // the FN the contact's name is read from
  bool alternative = false;  // another FN with a value: the name in another language or form, the edit leaves it
  // The name read from a tagged FN beside an untagged one that carries nothing: a rename writes the untagged line and
  // leaves this form as another client wrote it.
  bool kept_on_rename = false;
};

constexpr std::size_t kLabelsRead = 4;

// The stored card, line by line, with the blocks of it the contact is read from.
struct StoredCard {
  std::vector<ContentLine> lines;
  std::size_t end = 0;  // its END line (or the end of the text)
  CardVersion version = CardVersion::v3;
  std::vector<std::size_t> revisions;
  int last_item = 0;
  std::map<std::string, std::vector<std::size_t>> group_labels;
  std::vector<StoredBlock> blocks;
};

// The first card of the text; what lies around it is left alone. None when the text holds no card.
std::optional<StoredCard> read_stored(std::string_view text) {
  StoredCard card;
  card.lines = content_lines(text);
  const std::size_t none = card.lines.size();
  std::size_t begin = none;
  card.end = none;
  for (std::size_t i = 0; i < card.lines.size(); ++i) {
    const std::string marker = tu::ascii_upper(tu::trim_ws(card.lines[i].text));
    if (begin == none && marker == "BEGIN:VCARD") begin = i;
    if (begin < i && marker == "END:VCARD") {
      card.end = i;
      break;
    }
  }
  if (begin == none) return std::nullopt;
  std::vector<LineName> names(card.lines.size());
  for (std::size_t i = begin + 1; i < card.end; ++i) {
    names[i] = name_of(card.lines[i].text);
    const auto& [group, name] = names[i];
    card.last_item = std::max(card.last_item, item_number(group));
    if (name == "VERSION" && value_of(card.lines[i].text) == "4.0") card.version = CardVersion::v4;
    if (name == "REV") card.revisions.push_back(i);
    if (name == "X-ABLABEL" && !group.empty()) card.group_labels[group].push_back(i);
  }
  for (std::size_t i = begin + 1; i < card.end; ++i) {
    const auto& [group, name] = names[i];
    if (!kContactProperties.contains(name)) continue;
    StoredBlock block{i, nullptr, group, family_of(name), {}};
    std::vector<std::string_view> texts{card.lines[i].text};
    if (const auto labels = card.group_labels.find(group); !group.empty() && labels != card.group_labels.end()) {
      const auto& at = labels->second;
      block.labels = &at;
      // A later label overrides an earlier one; a group of thousands costs no more than a few.
      for (std::size_t n = at.size() > kLabelsRead ? at.size() - kLabelsRead : 0; n < at.size(); ++n) {
        texts.push_back(card.lines[at[n]].text);
      }
    }
    block.key = reading_key(texts);
    card.blocks.push_back(std::move(block));
  }
  // The contact's name is read from one FN that carries one, as the reader picks it; the others are alternatives
  // (another language, another form) no edit is about.
  StoredBlock* name = nullptr;
  NameRank best;
  for (auto& block : card.blocks) {
    if (block.family != "FN" || block.key.empty()) continue;
    const NameRank rank = name_rank(params_of(card.lines[block.line].text));
    if (name == nullptr || outranks(rank, best)) name = &block, best = rank;
    block.alternative = true;
  }
  if (name != nullptr) {
    name->name = true, name->alternative = false;
    const bool untagged_empty = std::any_of(card.blocks.begin(), card.blocks.end(), [&card](const StoredBlock& b) {
      return b.family == "FN" && b.key.empty() && !name_rank(params_of(card.lines[b.line].text)).tagged;
    });
    name->kept_on_rename = best.tagged && untagged_empty;
  }
  return card;
}

struct NewBlock {
  CardBlock lines;
  std::string family, key;
  bool written = false;
};

// Which new block reads as each stored one and so leaves it as it stands (by the blocks' places in their lists).
using Matches = std::map<std::size_t, std::size_t>;

std::vector<NewBlock> new_blocks(const CardContent& content, const StoredCard& card) {
  std::vector<NewBlock> out;
  for (auto& lines : content_blocks(content, card.version, card.last_item + 1)) {
    NewBlock block{std::move(lines), {}, {}};
    for (const auto& line : block.lines) {
      const auto name = name_of(line).name;
      if (name != "X-ABLABEL") {
        block.family = family_of(name);
        break;
      }
    }
    const std::vector<std::string_view> texts(block.lines.begin(), block.lines.end());
    block.key = reading_key(texts);
    out.push_back(std::move(block));
  }
  return out;
}

// A property a card holds once keeps one line: the one the edit writes, else the first stored one it leaves as it
// stands, else a stored one the contact reads nothing from (an empty N another client, or this program, wrote). A
// stored line that goes although a new block read as it (a birthday the card keeps as a labelled date) has that
// block written instead.
void keep_one_of_each_once_property(StoredCard& card, std::vector<NewBlock>& wanted, const Matches& matches) {
  std::set<std::string> written, settled;
  for (const auto& block : wanted) {
    if (block.written && kOnceProperties.contains(block.family)) written.insert(block.family);
  }
  settled = written;
  for (const auto& [stored, _] : matches) {
    if (kOnceProperties.contains(card.blocks[stored].family)) settled.insert(card.blocks[stored].family);
  }
  std::set<std::string> kept;
  for (std::size_t i = 0; i < card.blocks.size(); ++i) {
    auto& s = card.blocks[i];
    if (!settled.contains(s.family)) continue;
    const auto match = matches.find(i);
    s.claimed = match != matches.end() && !written.contains(s.family) && kept.insert(s.family).second;
    if (!s.claimed && match != matches.end()) wanted[match->second].written = true;
  }
}

// Which stored lines the edit drops and which new blocks it writes: a property the edit left as it was keeps its
// stored line (each stored line standing for one property), one it changed is written anew.
std::vector<bool> settle(StoredCard& card, std::vector<NewBlock>& wanted) {
  // The stored blocks of each reading, in their order, so that a card of any size is matched in one walk.
  std::unordered_map<std::string_view, std::deque<std::size_t>> by_key;
  // An alternative name is never what the new name is matched with: that goes into the name's own line.
  for (std::size_t i = 0; i < card.blocks.size(); ++i) {
    if (!card.blocks[i].key.empty() && !card.blocks[i].alternative) by_key[card.blocks[i].key].push_back(i);
  }
  Matches matches;
  std::set<std::string> written_with_content, read_with_content;
  for (std::size_t n = 0; n < wanted.size(); ++n) {
    auto& block = wanted[n];
    if (block.key.empty()) continue;
    read_with_content.insert(block.family);
    const auto same = by_key.find(block.key);
    if (same != by_key.end() && !same->second.empty()) {
      card.blocks[same->second.front()].claimed = true;
      matches[same->second.front()] = n;
      same->second.pop_front();
    } else {
      block.written = true;
      written_with_content.insert(block.family);
    }
  }
  // A line the contact reads nothing from is another client's, unless the edit writes its property: then the
  // empty line (the FN of a card made without a name, a photo this program cannot read) gives way to the new one,
  // so that no reader meets the empty one first.
  for (auto& s : card.blocks) {
    if (s.key.empty() && !written_with_content.contains(s.family)) s.claimed = true;
    if (s.alternative && read_with_content.contains("FN")) s.claimed = true;
    if (s.kept_on_rename && written_with_content.contains("FN")) s.claimed = true;
  }
  std::set<std::string> kept_families;
  for (const auto& s : card.blocks) {
    if (s.claimed) kept_families.insert(s.family);
  }
  // Lines that carry nothing (an empty name) are written only where the card keeps none of their kind.
  for (auto& block : wanted) {
    if (block.key.empty() && !kept_families.contains(block.family)) block.written = true;
  }
  keep_one_of_each_once_property(card, wanted, matches);
  std::vector<bool> dropped(card.lines.size(), false);
  std::map<std::string, bool> group_kept;
  for (const auto& s : card.blocks) {
    if (!s.claimed) dropped[s.line] = true;
    if (!s.group.empty()) group_kept[s.group] = group_kept[s.group] || s.claimed;
  }
  for (const auto& [group, kept] : group_kept) {
    if (kept) continue;
    for (auto at : card.group_labels[group]) dropped[at] = true;
  }
  // Groups of the new blocks are numbered on from the stored card's.
  int next_item = card.last_item + 1;
  for (auto& block : wanted) {
    const std::size_t group = name_of(block.lines.front()).group.size();
    if (!block.written || group == 0) continue;
    const std::string renamed = "item" + std::to_string(next_item++) + ".";
    for (auto& line : block.lines) line.replace(0, group + 1, renamed);
  }
  return dropped;
}

// A property written anew in place of a stored line of its own keeps what that line carries beside the edit:
// its parameters (PREF, a tel: URI's VALUE, a TYPE list that gives the same label) and its group. Lines of a
// labelled group and photos are written as the writer writes them, except the name: a label says nothing of what
// the contact reads from an FN, so a renamed FN stays in its group and the group's label lines stay with it.
void carry_parameters(const StoredCard& card, std::vector<NewBlock>& wanted, std::vector<bool>& dropped) {
  // By property name, in the card's order; a line that carried nothing lends its parameters last.
  std::map<std::string, std::deque<const StoredBlock*>> replaced;
  for (const bool empty : {false, true}) {
    for (const auto& s : card.blocks) {
      if (s.claimed || (s.labels != nullptr && s.family != "FN") || s.family == "PHOTO" || s.key.empty() != empty)
        continue;
      replaced[name_of(card.lines[s.line].text).name].push_back(&s);
    }
  }
  for (auto& block : wanted) {
    if (!block.written || block.lines.size() != 1) continue;
    const LineName name = name_of(block.lines.front());
    const auto found = replaced.find(name.name);
    if (!name.group.empty() || found == replaced.end() || found->second.empty()) continue;
    const StoredBlock* stored = found->second.front();
    found->second.pop_front();
    std::string carried = with_stored_parameters(card.lines[stored->line].text, block.lines.front());
    // Only what reads the same as the edit: a kept parameter never changes what the contact holds.
    if (reading_key({carried}) != block.key) continue;
    block.lines.front() = std::move(carried);
    if (stored->labels != nullptr)
      for (const auto at : *stored->labels) dropped[at] = false;
  }
}

// Where the new blocks of each kind go: in place of the first dropped line of the kind, else after the last kept
// one, else at the card's end.
std::map<std::string, std::size_t> places_of(const StoredCard& card) {
  std::map<std::string, std::size_t> replaced, after;
  for (const auto& s : card.blocks) {
    if (!s.claimed) {
      // The name goes where the dropped name the reader took was, among the alternatives kept.
      if (s.name) replaced.insert_or_assign(s.family, s.line);
      replaced.try_emplace(s.family, s.line);
      continue;
    }
    const std::size_t last = s.labels ? std::max(s.line, s.labels->back()) : s.line;
    after[s.family] = last + 1;
  }
  replaced.merge(after);
  return replaced;
}

}  // namespace

std::string edit_vcard(std::string_view stored, std::string_view uid, std::string_view display_name,
                       const std::vector<fields::ContactFieldInput>& fields,
                       const std::optional<std::string>& categories, const std::optional<VcardPhoto>& photo,
                       std::chrono::system_clock::time_point now) {
  auto card = read_stored(stored);
  if (!card) return to_vcard(uid, display_name, fields, categories, photo);
  auto wanted = new_blocks({uid, display_name, fields, categories, photo}, *card);
  auto dropped = settle(*card, wanted);
  carry_parameters(*card, wanted, dropped);
  const auto places = places_of(*card);
  std::map<std::size_t, std::vector<const CardBlock*>> inserted;
  bool changed = std::find(dropped.begin(), dropped.end(), true) != dropped.end();
  for (const auto& block : wanted) {
    if (!block.written) continue;
    changed = true;
    const auto place = places.find(block.family);
    inserted[place == places.end() ? card->end : place->second].push_back(&block.lines);
  }
  std::string out;
  out.reserve(stored.size() + 256);
  auto write_inserted = [&](std::size_t at) {
    const auto found = inserted.find(at);
    if (found == inserted.end()) return;
    for (const auto* block : found->second) {
      for (const auto& line : *block) out += line + "\r\n";
    }
  };
  for (std::size_t i = 0; i < card->lines.size(); ++i) {
    write_inserted(i);
    if (dropped[i]) continue;
    const bool revision = !card->revisions.empty() && i == card->revisions.front();
    if (changed && revision) {
      out += "REV:" + revision_text(now) + "\r\n";
    } else if (changed && std::binary_search(card->revisions.begin(), card->revisions.end(), i)) {
      continue;  // a second REV another client wrote: the card has one revision, the new one
    } else {
      out += with_crlf(card->lines[i].raw);
    }
  }
  write_inserted(card->lines.size());
  return out;
}

}  // namespace brimlet::contacts::vcard
