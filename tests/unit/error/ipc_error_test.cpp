// The IPC error model: keyed texts, constructors, params, the JSON form and the display and debug texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "error/ipc_error.h"
#include "error/ipc_error_json.h"

namespace brimlet::error {
namespace {

using nlohmann::json;

// One row for split_keyed_message. The detail is optional because the table must tell "no detail"
// (std::nullopt) from "a detail that is empty" (""), and the two compare unequal.
struct SplitCase {
  const char* name;
  std::string text;
  std::string key;
  std::optional<std::string> detail;
};

// The rules the rows pin down: only a text that begins with exactly "error." is keyed. Its key
// runs to the first colon, and the rest, trimmed at both ends, is the detail, or no detail when
// nothing is left. Other text gets the key error.internal.unknown and is kept whole as the detail,
// blanks included.
TEST(SplitKeyedMessage, Table) {
  // Trace of the host row: "error.net.failed: host: imap.example.com:993" is cut at the colon
  // after "failed", so the two later colons stay in the detail. The empty text is not keyed, so it
  // yields a present "" where "error.mail.send_failed:" yields no detail at all.
  const SplitCase cases[] = {
      {"key and detail", "error.mail.fetch_failed: INTERNALDATE collect", "error.mail.fetch_failed",
       "INTERNALDATE collect"},
      {"key alone", "error.settings.invalid_scope", "error.settings.invalid_scope", std::nullopt},
      {"nothing after the colon", "error.mail.send_failed:", "error.mail.send_failed", std::nullopt},
      {"only blanks after the colon", "error.mail.send_failed: \t\n ", "error.mail.send_failed", std::nullopt},
      {"not keyed", "timeout", "error.internal.unknown", "timeout"},
      {"empty text: present empty detail", "", "error.internal.unknown", ""},
      {"shorter than the prefix", "error", "error.internal.unknown", "error"},
      {"leading blank: not keyed, blank kept", " error.mail.x: y", "error.internal.unknown", " error.mail.x: y"},
      {"capital E: not keyed", "Error.mail.x: y", "error.internal.unknown", "Error.mail.x: y"},
      {"blank before the colon stays in the key", "error.mail.x : y", "error.mail.x ", "y"},
      {"only the first colon splits", "error.net.failed: host: imap.example.com:993", "error.net.failed",
       "host: imap.example.com:993"},
      {"prefix alone is its own key", "error.", "error.", std::nullopt},
      {"detail trimmed at both ends", "error.a.b:   spaced out  \n", "error.a.b", "spaced out"},
      {"unicode blanks trimmed", "error.a.b:\u3000상세\u00a0", "error.a.b", "상세"},
      {"inner blanks kept", "error.a.b: one  two", "error.a.b", "one  two"},
      {"not keyed text keeps its colons", "connection reset: peer", "error.internal.unknown",
       "connection reset: peer"},
  };
  // Key and detail are checked separately and labelled with the row's name, since several rows
  // differ only in blanks that are hard to see in a failure message.
  for (const SplitCase& c : cases) {
    KeyedMessage got = split_keyed_message(c.text);
    EXPECT_EQ(got.key, c.key) << c.name;
    EXPECT_EQ(got.detail, c.detail) << c.name;
  }
}

// Three things are fixed for each constructor: the code, the message key and how the arguments
// become the detail. The specific ones, such as photo_too_large and unsupported_component, supply
// their own key and take only the values that go into the detail.
TEST(IpcError, ConstructorsSetCodeMessageAndDetail) {
  struct Case {
    IpcError error;
    ErrorCode code;
    std::string message;
    std::optional<std::string> detail;
  };
  // The keyed constructors split their text by the rules of the table above, so
  // validation_keyed("bad") keeps the validation code but gets the key error.internal.unknown with
  // "bad" as its detail. The size 18446744073709551615 is the largest unsigned 64-bit value; a
  // signed conversion on the way to the text would print it as -1.
  const Case cases[] = {
      {IpcError::internal("error.internal.unknown"), ErrorCode::internal, "error.internal.unknown", std::nullopt},
      {IpcError::internal_with_detail("error.a.b", "d"), ErrorCode::internal, "error.a.b", "d"},
      {IpcError::validation("error.v.x"), ErrorCode::validation, "error.v.x", std::nullopt},
      {IpcError::validation_with_detail("error.v.x", ""), ErrorCode::validation, "error.v.x", ""},
      {IpcError::validation_keyed("error.v.bad_range: start > end"), ErrorCode::validation, "error.v.bad_range",
       "start > end"},
      {IpcError::validation_keyed("bad"), ErrorCode::validation, "error.internal.unknown", "bad"},
      {IpcError::network("error.n.x"), ErrorCode::network, "error.n.x", std::nullopt},
      {IpcError::network_with_detail("error.n.x", "503"), ErrorCode::network, "error.n.x", "503"},
      {IpcError::auth("error.auth.expired"), ErrorCode::auth, "error.auth.expired", std::nullopt},
      {IpcError::auth_with_detail("error.auth.expired", "401"), ErrorCode::auth, "error.auth.expired", "401"},
      {IpcError::not_found("error.mail.not_found"), ErrorCode::not_found, "error.mail.not_found", std::nullopt},
      {IpcError::not_found_with_detail("error.mail.not_found", "id=7"), ErrorCode::not_found,
       "error.mail.not_found", "id=7"},
      {IpcError::database_with_detail("error.database.tx", "busy"), ErrorCode::database, "error.database.tx",
       "busy"},
      {IpcError::photo_too_large(0, 0), ErrorCode::photo_too_large, "error.shared_contacts.editor.photo_too_large",
       "size=0; limit=0"},
      {IpcError::photo_too_large(18446744073709551615ull, 1048576), ErrorCode::photo_too_large,
       "error.shared_contacts.editor.photo_too_large", "size=18446744073709551615; limit=1048576"},
      {IpcError::contact_validation("bad@"), ErrorCode::contact_validation,
       "error.shared_contacts.editor.validation.email", "bad@"},
      {IpcError::category_duplicate("server code=419"), ErrorCode::category_duplicate,
       "error.shared_contacts.category.duplicate", "server code=419"},
      {IpcError::invite_event_not_found("uid=x"), ErrorCode::invite_event_not_found,
       "error.mail.invite_event_not_found", "uid=x"},
      {IpcError::unsupported_component("cal-1", "VTODO", "VEVENT"), ErrorCode::unsupported_component,
       "calendar.errors.unsupported_component", "calendar_id=cal-1; required=VTODO; actual=VEVENT"},
      {IpcError::from_keyed("error.mail.fetch_failed: INTERNALDATE collect"), ErrorCode::internal,
       "error.mail.fetch_failed", "INTERNALDATE collect"},
      {IpcError::from_keyed(""), ErrorCode::internal, "error.internal.unknown", ""},
      {IpcError::from_serialization_failure("parse error at line 1"), ErrorCode::internal,
       "error.internal.serialization_failed", "parse error at line 1"},
      {IpcError::from_database_failure("database is locked"), ErrorCode::database, "error.database.query_failed",
       "database is locked"},
  };
  // Fields are compared one by one so that a failure names the field that differs, with the error
  // itself printed beside it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code, c.code) << c.error;
    EXPECT_EQ(c.error.message, c.message) << c.error;
    EXPECT_EQ(c.error.detail, c.detail) << c.error;
    // None of these constructors sets params; an error gets them through with_params alone in
    // these tests.
    EXPECT_EQ(c.error.params, std::nullopt) << c.error;
  }
}

// A call to with_params replaces the whole set instead of merging into it: after limit and total,
// a call with count leaves count alone. Code, message and detail carry over unchanged.
TEST(IpcError, WithParamsReplacesThePreviousSet) {
  IpcError base = IpcError::validation_with_detail("error.attachments.too_large", "d");
  // Called on a named object, which must stay as it was; the check on base.params further down
  // relies on this. The later call on the moved-from first covers the same method on an expiring
  // object.
  IpcError first = base.with_params({{"total", "30"}, {"limit", "25"}});
  // Stops the test here if params are absent, because dereferencing an empty optional in the next
  // check would be undefined behaviour.
  ASSERT_TRUE(first.params.has_value());
  EXPECT_EQ(*first.params, (IpcError::Params{{"limit", "25"}, {"total", "30"}}));
  IpcError second = std::move(first).with_params({{"count", "2"}});
  EXPECT_EQ(*second.params, (IpcError::Params{{"count", "2"}}));
  EXPECT_EQ(second.code, ErrorCode::validation);
  EXPECT_EQ(second.message, "error.attachments.too_large");
  EXPECT_EQ(second.detail, "d");
  EXPECT_EQ(base.params, std::nullopt);  // the original is untouched
  // With a repeated key the last value wins, so k ends as "2". Building the set with an insert
  // that skips existing keys would leave "1" and fail here.
  EXPECT_EQ(base.with_params({{"k", "1"}, {"k", "2"}}).params->at("k"), "2");
}

// The expected text is compared character for character, so a row fixes the member names, their
// order and which members are left out.
struct JsonCase {
  const char* name;
  IpcError error;
  const char* expected;
};

// nlohmann's json keeps object members sorted by key, which is why the expected texts read code,
// detail, message, params. An absent detail or params has no member at all, not a null one, while
// an empty detail is written as "".
TEST(IpcError, JsonShape) {
  // Params sort by byte value, not alphabetically without regard to case: "B" (0x42) comes before
  // "a" (0x61) and "b" (0x62).
  const JsonCase cases[] = {
      {"code and message only", IpcError::internal("error.internal.unknown"),
       R"({"code":"INTERNAL","message":"error.internal.unknown"})"},
      {"empty detail is present", IpcError::from_keyed(""),
       R"({"code":"INTERNAL","detail":"","message":"error.internal.unknown"})"},
      {"detail", IpcError::not_found_with_detail("error.mail.not_found", "id=7"),
       R"({"code":"NOT_FOUND","detail":"id=7","message":"error.mail.not_found"})"},
      {"params in ascending key order, no detail",
       IpcError::validation("error.attachments.too_large").with_params({{"total", "30"}, {"limit", "25"}}),
       R"({"code":"VALIDATION","message":"error.attachments.too_large","params":{"limit":"25","total":"30"}})"},
      {"params byte order", IpcError::internal("error.x").with_params({{"b", "1"}, {"B", "2"}, {"a", "3"}}),
       R"({"code":"INTERNAL","message":"error.x","params":{"B":"2","a":"3","b":"1"}})"},
      {"every code text", IpcError::unsupported_component("c", "VEVENT", "VTODO"),
       R"({"code":"UNSUPPORTED_COMPONENT","detail":"calendar_id=c; required=VEVENT; actual=VTODO","message":"calendar.errors.unsupported_component"})"},
  };
  for (const JsonCase& c : cases) {
    // The assignment goes through the implicit conversion to json, the path code takes when it
    // puts an error into a larger document.
    json value = c.error;
    EXPECT_EQ(value.dump(), c.expected) << c.name;
    // The directly written text is parsed before comparing, so this check covers its content and
    // not its member order; the order is looked at separately below.
    EXPECT_EQ(json::parse(c.error.to_json_text()), value) << c.name;
    // Reading back must give an equal error, which also proves that an empty detail does not turn
    // into an absent one on the round trip.
    EXPECT_EQ(ipc_error_from_json(value), c.error) << c.name;
  }
  // The params object keeps its members in ascending order in the text too, whatever the insertion order.
  std::string text = IpcError::internal("error.x").with_params({{"z", "1"}, {"m", "2"}}).to_json_text();
  // Searched in the raw text on purpose: parsing it into json would sort the members and hide a
  // wrong order.
  EXPECT_LT(text.find("\"m\""), text.find("\"z\""));
}

// A detail quoting a megabyte of the caller's input leaves as its first 256 bytes and the whole length.
TEST(IpcError, ALongDetailLeavesAsAnExcerpt) {
  // 1 << 20 is 1048576 bytes; with the three bytes of "id=" the whole detail is 1048579 bytes
  // long.
  const std::string id(1 << 20, 'm');
  json value = IpcError::not_found_with_detail("error.mail.not_found", "id=" + id);
  // The 256 bytes kept are "id=" and 253 of the m's. The length named after the ellipsis is that
  // of the whole detail, not of the part cut off.
  EXPECT_EQ(value["detail"], "id=" + std::string(253, 'm') + "…(1048579 bytes)");
  EXPECT_EQ(value["message"], "error.mail.not_found");
}

// The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on such a string by default.
// Writing an error must not fail in turn, so the byte comes out as the replacement character
// U+FFFD, whose UTF-8 form is ef bf bd.
TEST(IpcError, JsonFormNeverFails) {
  IpcError error = IpcError::internal_with_detail("error.x", std::string("bad \xff bytes"));
  std::string text = error.to_json_text();
  // The blank after \xbd ends the hex escape; without it the b of "bytes" would be read as another
  // hex digit.
  EXPECT_EQ(json::parse(text)["detail"], "bad \xef\xbf\xbd bytes");
}

// The refused shapes in turn: an unknown code, a missing message, a detail that is null, a param
// whose value is no string, and a bare string in place of an object. Each gives nullopt, not an
// exception or a half-filled error.
TEST(IpcError, ReadingTheJsonFormRejectsOtherShapes) {
  EXPECT_EQ(ipc_error_from_json(json::parse(R"({"code":"NOPE","message":"m"})")), std::nullopt);
  EXPECT_EQ(ipc_error_from_json(json::parse(R"({"code":"AUTH"})")), std::nullopt);
  // An absent detail is expressed by leaving the member out, as the writer does; an explicit null
  // is not accepted as the same thing.
  EXPECT_EQ(ipc_error_from_json(json::parse(R"({"code":"AUTH","message":"m","detail":null})")), std::nullopt);
  EXPECT_EQ(ipc_error_from_json(json::parse(R"({"code":"AUTH","message":"m","params":{"a":1}})")), std::nullopt);
  EXPECT_EQ(ipc_error_from_json(json::parse(R"("AUTH")")), std::nullopt);
}

// The two texts differ in what they reveal: display gives the code and key, while debug_text
// spells out all four fields, with None for an absent one.
TEST(IpcError, DisplayAndDebugTexts) {
  IpcError plain = IpcError::internal("error.internal.unknown");
  EXPECT_EQ(plain.display(), "[INTERNAL] error.internal.unknown");
  // The fmt formatter must agree with display, so a formatted error carries no detail either.
  EXPECT_EQ(fmt::format("{}", plain), "[INTERNAL] error.internal.unknown");
  EXPECT_EQ(plain.debug_text(),
            R"(IpcError { code: INTERNAL, message: "error.internal.unknown", detail: None, params: None })");

  IpcError full = IpcError::network_with_detail("error.net.x", "said \"no\"").with_params({{"host", "h"}});
  EXPECT_EQ(full.display(), "[NETWORK] error.net.x");  // detail and params stay out of log lines
  // Quotes inside the detail are escaped in the debug text. The expectation is a raw string, so
  // the backslashes in it are literal characters of the output.
  EXPECT_EQ(full.debug_text(),
            R"(IpcError { code: NETWORK, message: "error.net.x", detail: Some("said \"no\""), params: Some({"host": "h"}) })");
}

// keyed is the inverse of the split: an empty detail adds no colon, and a detail with a colon of
// its own survives, because "error.db.open_failed: a: b" is cut at its first colon only.
TEST(KeyedText, RoundTripsThroughSplit) {
  EXPECT_EQ(keyed("error.db.open_failed", "disk full"), "error.db.open_failed: disk full");
  EXPECT_EQ(keyed("error.db.open_failed", ""), "error.db.open_failed");
  KeyedMessage back = split_keyed_message(keyed("error.db.open_failed", "a: b"));
  EXPECT_EQ(back, (KeyedMessage{"error.db.open_failed", "a: b"}));
}

}  // namespace
}  // namespace brimlet::error
