// The compose request as the compose window sends it: what the reader accepts and refuses, and the small text
// functions travelling with it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/compose/request.h"
#include "mail/mailto/mailto.h"
#include "mail/outbox/addresses.h"

namespace brimlet::mail::compose {
namespace {

using nlohmann::json;

// Feeds JSON values and short texts to the readers and text functions of a compose request and
// compares the results or error texts. Reader tests start from this object, which has just the
// three required keys, and add, spoil or remove one thing, so a refusal can be traced to that
// change. The remaining tests cover address lists stored as text, message ids, inline base64,
// header text and the choice of sender; they share no state and can run in any order.
json minimal() { return json{{"to_addr", json::array()}, {"subject", ""}, {"body_text", ""}}; }

TEST(ComposeRequestReader, MinimalObjectGivesDefaultsAndAbsentListsStayAbsent) {
  auto r = read_compose_request(minimal());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->to_addr.empty());
  EXPECT_FALSE(r->cc_addr);
  EXPECT_FALSE(r->bcc_addr);
  EXPECT_FALSE(r->body_html);
  EXPECT_FALSE(r->attachments);
  EXPECT_FALSE(r->inline_images);
  EXPECT_FALSE(r->from);
  EXPECT_FALSE(r->individual_send);
  EXPECT_EQ(r->priority, MailPriority::normal);

  // A list that is absent or null differs from one given as empty, and the reader has to keep the
  // two apart.
  auto with_empty = minimal();
  with_empty["cc_addr"] = json::array();
  with_empty["bcc_addr"] = nullptr;
  r = read_compose_request(with_empty);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cc_addr && r->cc_addr->empty());  // given empty stays an empty list
  EXPECT_FALSE(r->bcc_addr);
}

TEST(ComposeRequestReader, ReadsEveryFieldAndIgnoresUnknownKeysAtEveryLevel) {
  // In a braced JSON value, pairs that start with a string form an object, so each one-entry list
  // needs a further pair of braces around its object. Extra keys sit at the top, in an address and
  // in an attachment.
  json value = {
      {"to_addr", {{{"email", "a@x.test"}, {"name", "A"}, {"extra", 1}}}},
      {"cc_addr", {{{"email", "c@x.test"}, {"name", nullptr}}}},
      {"bcc_addr", {{{"email", "b@x.test"}}}},
      {"subject", "s"},
      {"body_text", "t"},
      {"body_html", "<p>h</p>"},
      {"attachments", {{{"filename", "f.pdf"}, {"path", "/tmp/f.pdf"}, {"odd", true}}}},
      {"inline_images", {{{"content_id", "c1"}, {"filename", "i.png"}, {"mime_type", "image/png"}, {"base64", "aGk="}}}},
      {"in_reply_to", "<x@y>"},
      {"references", "<w@y> <x@y>"},
      {"from", {{"email", "me@x.test"}, {"name", "Me"}}},
      {"individual_send", true},
      {"priority", "low"},
      {"unknown", {1, 2}},
  };
  auto r = read_compose_request(value);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->to_addr, (std::vector<AddrEntry>{{"a@x.test", "A"}}));
  // A null name reads the same as a missing one.
  EXPECT_EQ(*r->cc_addr, (std::vector<AddrEntry>{{"c@x.test", std::nullopt}}));
  EXPECT_EQ(r->attachments->at(0), (AttachmentEntry{"f.pdf", "/tmp/f.pdf", std::nullopt}));
  EXPECT_EQ(r->inline_images->at(0).base64, "aGk=");
  EXPECT_EQ(r->from->email, "me@x.test");
  EXPECT_TRUE(r->individual_send);
  EXPECT_EQ(r->priority, MailPriority::low);

  // The same thirteen values as an array, and with the last two left off.
  json positional = json::array();
  // The array form has no keys, so position alone tells the fields apart. This order is part of
  // the format: moving a field would put its value into another one.
  for (const char* key : {"to_addr", "cc_addr", "bcc_addr", "subject", "body_text", "body_html", "attachments",
                          "inline_images", "in_reply_to", "references", "from", "individual_send", "priority"})
    positional.push_back(value[key]);
  auto from_array = read_compose_request(positional);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, *r);
  // Removes individual_send and priority, which were true and low, so the normal priority checked
  // below must be the default and not a value left over.
  positional.erase(positional.end() - 2, positional.end());
  from_array = read_compose_request(positional);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->priority, MailPriority::normal);
}

TEST(ComposeRequestReader, RefusalsNameTheFieldAndTheReason) {
  struct Case {
    // Changes the minimal request in place. The rows show that null is no substitute for leaving
    // out individual_send or priority, although it is accepted for an optional list, and that
    // priority names are case-sensitive.
    std::function<void(json&)> change;
    std::string reason_part;
  } cases[] = {
      {[](json& v) { v.erase("subject"); }, "missing field `subject`"},
      {[](json& v) { v.erase("to_addr"); }, "missing field `to_addr`"},
      {[](json& v) { v.erase("body_text"); }, "missing field `body_text`"},
      {[](json& v) { v["subject"] = 5; }, "invalid type: number `5`, expected a string at `subject`"},
      {[](json& v) { v["to_addr"] = "a@x"; }, "expected a sequence at `to_addr`"},
      {[](json& v) { v["priority"] = "High"; }, "unknown variant `High`, expected one of `high`, `normal`, `low`"},
      {[](json& v) { v["priority"] = nullptr; }, "at `priority`"},
      {[](json& v) { v["individual_send"] = nullptr; }, "expected a boolean at `individual_send`"},
      {[](json& v) { v["individual_send"] = "yes"; }, "expected a boolean at `individual_send`"},
      {[](json& v) { v["to_addr"] = {{{"name", "n"}}}; }, "missing field `email`"},
      {[](json& v) { v["attachments"] = {{{"filename", "f"}}}; }, "missing field `path`"},
      {[](json& v) { v["inline_images"] = {{{"content_id", "c"}, {"filename", "f"}, {"mime_type", "m"}}}; },
       "missing field `base64`"},
      {[](json& v) { v["from"] = 3; }, "expected struct AddrEntry at `from`"},
  };
  for (const auto& c : cases) {
    auto value = minimal();
    c.change(value);
    auto r = read_compose_request(value);
    ASSERT_FALSE(r) << value.dump();
    // Only a part of the text is compared, so each row can name just the field or the reason it is
    // about.
    EXPECT_NE(r.error().find(c.reason_part), std::string::npos) << r.error();
  }
  EXPECT_FALSE(read_compose_request(json("text")));
  EXPECT_FALSE(read_compose_request(json::array({json::array(), nullptr})));                   // too short
  // The fields number thirteen, so a fourteenth entry has nowhere to go.
  EXPECT_FALSE(read_compose_request(json(std::vector<json>(14, nullptr))));                    // too long
}

TEST(AddressListText, KeyWrittenTwiceOrAnyOtherFaultReadsAsNoList) {
  // The unknown key x is skipped and the missing name stays empty.
  EXPECT_EQ(outbox::parse_addr_json(R"([{"email":"a@x","name":"A"},{"email":"b@x","x":1}])"),
            (std::vector<AddrEntry>{{"a@x", "A"}, {"b@x", std::nullopt}}));
  // The repeated key has to be caught while the text is being read, because a parsed JSON object
  // holds one value per key. This function reports the reason; parse_addr_json turns the same
  // fault into an empty list.
  auto twice = read_addr_list_text(R"([{"email":"a@x","email":"evil@x"}])");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `email`");
  // Starts with no text at all, then text that is not JSON, an object in place of a list, an entry
  // without email, and a repeated key.
  for (std::optional<std::string> bad :
       {std::optional<std::string>(), std::optional<std::string>("not json"), std::optional<std::string>("{}"),
        std::optional<std::string>(R"([{"name":"n"}])"), std::optional<std::string>(R"([{"email":"a","email":"b"}])")})
    EXPECT_TRUE(outbox::parse_addr_json(bad).empty());
}

TEST(ComposeText, NormalizeMessageId) {
  // White space goes both outside and inside the brackets, including the no-break space and the
  // wide U+3000, and so do repeated brackets. Letter case and inner spaces stay, as in "a b@x".
  std::pair<const char*, const char*> cases[] = {
      {"<>", ""},
      {" \t\u3000", ""},
      {"  <<AbC@x.Test>>  ", "AbC@x.Test"},
      {"<a b@x>", "a b@x"},
      {"id@x", "id@x"},
      {"\u00a0< id@x >\u00a0", "id@x"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_message_id(in), out) << in;
}

TEST(ComposeText, DecodeInlineBase64IsStrict) {
  EXPECT_EQ(decode_inline_base64("  aGk=\n"), "hi");
  // The length is given because the first byte is zero, and a plain literal would end there as an
  // empty string.
  EXPECT_EQ(decode_inline_base64("AAECAwQF"), std::string("\0\1\2\3\4\5", 6));
  // In order: missing padding, a space inside, two texts joined, spare bits set, the URL alphabet,
  // too much padding, padding first, and a lone character. For "aGl=", l is 37, binary 100101,
  // whose last two bits belong to no byte and must be zero; k is 36 and passes.
  for (const char* bad : {"aGk", "aG k=", "aGk=\naGk=", "aGl=", "a-_=", "aGk==", "=aGk", "a==="}) {
    auto r = decode_inline_base64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("error.mail.attachment_failed: inline base64 ")) << r.error();
  }
}

TEST(ComposeText, SanitizeHeaderAndJoinNonEmpty) {
  using mailto::join_non_empty;
  using mailto::sanitize_header;
  // A whole run of line break characters becomes one space, and white space left at the ends is
  // trimmed. Text after a break thus stays in the same header line, as the Bcc example below
  // shows.
  EXPECT_EQ(sanitize_header("one\r\n\r\ntwo"), "one two");
  EXPECT_EQ(sanitize_header("\r\n"), "");
  EXPECT_EQ(sanitize_header("a\tb"), "a\tb");
  EXPECT_EQ(sanitize_header("\u3000x\rBcc: y\n"), "x Bcc: y");
  EXPECT_EQ(join_non_empty({}), std::nullopt);
  EXPECT_EQ(join_non_empty({"a", "b"}), "a, b");
  // The result is absent only for an empty list; a list holding one empty string gives an empty
  // string.
  EXPECT_EQ(join_non_empty({""}), "");
}

TEST(ComposeText, EffectiveFrom) {
  ComposeRequest r;
  // The outer result tells success from refusal and the inner optional whether a sender was
  // chosen, so no sender is a success with nothing in it.
  EXPECT_EQ(*outbox::effective_from(r), std::optional<AddrEntry>());
  r.from = AddrEntry{"alias@x.test", "Alias"};
  EXPECT_EQ(*outbox::effective_from(r), r.from);
  // A blank address is refused even with a name beside it, and is not treated as if no sender had
  // been chosen.
  r.from = AddrEntry{"  ", "Alias"};
  EXPECT_EQ(outbox::effective_from(r).error(), "error.mail.compose_failed: from 이메일이 비어 있음");
}

}  // namespace
}  // namespace brimlet::mail::compose
