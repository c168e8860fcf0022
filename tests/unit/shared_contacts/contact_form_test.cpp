// What a contact write sends and keeps: the editor's photo in both its forms and every refused shape, the
// multipart parts, the photo-removal rewrite, the id of a write answer and the cache row of a contact value.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared_contacts/commands.h"
#include "shared_contacts/contact_form.h"
#include "shared_contacts/contact_writes.h"

namespace brimlet::shared_contacts {
namespace {

using nlohmann::json;
using client::PhotoFilePayload;

TEST(SharedContactPhoto, BothFormsReadTheSamePhotoAndNullIsNone) {
  // The explicit length is needed because the first byte is zero; without it the string would end
  // there and be empty.
  const PhotoFilePayload want{std::string("\x00\x7F\xFF", 3), "image/png", "me.png"};
  auto object = client::photo_from_json(json::parse(R"({"bytes":[0,127,255],"mime_type":"image/png","file_name":"me.png","x":1})"), {});
  auto array = client::photo_from_json(json::parse(R"([[0,127,255],"image/png","me.png"])"), {});
  // The result has two levels: the outer one says whether the value could be read, the inner one
  // whether there is a photo. Both are checked before the double dereference below.
  ASSERT_TRUE(object && *object);
  ASSERT_TRUE(array && *array);
  EXPECT_EQ(**object, want);
  EXPECT_EQ(**array, want);
  // Null is a successful read without a photo, not an error.
  auto none = client::photo_from_json(json(nullptr), {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Empty bytes still count as a photo, so a caller must not take an empty one for no photo.
  auto empty = client::photo_from_json(json::parse(R"({"bytes":[],"mime_type":"","file_name":""})"), {});
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->bytes.empty());
}

TEST(SharedContactPhoto, RefusedShapesNameWhatIsWrong) {
  struct Case {
    const char* value;
    std::vector<std::string> repeats;
    const char* reason;
  };
  // The array form needs exactly three elements. Bytes have to be a list of integers from 0 to
  // 255, so base64 text, 256, -1 and 1.5 are each refused. A repeated key is reported through the
  // separate path list, since the parsed object holds it only once.
  const Case cases[] = {
      {R"([[1],"image/png"])", {}, "invalid length 2, expected struct PhotoFilePayload with 3 elements"},
      {R"([[1],"image/png","a","b"])", {}, "invalid length 4, expected struct PhotoFilePayload with 3 elements"},
      {R"({"bytes":[1],"mime_type":"image/png"})", {}, "missing field `file_name`"},
      {R"({"bytes":[1],"mime_type":"image/png","file_name":"a"})", {"/bytes"}, "duplicate field `bytes`"},
      {R"({"bytes":"AQI=","mime_type":"image/png","file_name":"a"})", {}, "invalid type: string, expected a sequence of bytes for `bytes`"},
      {R"({"bytes":[1,256],"mime_type":"image/png","file_name":"a"})", {}, "invalid value: 256, expected u8 for `bytes`"},
      {R"({"bytes":[-1],"mime_type":"image/png","file_name":"a"})", {}, "invalid value: -1, expected u8 for `bytes`"},
      {R"({"bytes":[1.5],"mime_type":"image/png","file_name":"a"})", {}, "invalid value: 1.5, expected u8 for `bytes`"},
      {R"({"bytes":[1],"mime_type":7,"file_name":"a"})", {}, "invalid type: integer, expected a string for `mime_type`"},
      {R"("photo.png")", {}, "invalid type: string, expected struct PhotoFilePayload"},
  };
  for (const auto& c : cases) {
    auto read = client::photo_from_json(json::parse(c.value), c.repeats);
    ASSERT_FALSE(read) << c.value;
    // The whole message is compared, so any change to its wording shows up here.
    EXPECT_EQ(read.error(), c.reason) << c.value;
  }
  // A repeated key the record does not read is ignored with the key itself.
  EXPECT_TRUE(client::photo_from_json(json::parse(R"({"bytes":[],"mime_type":"a/b","file_name":"a","x":1})"), {"/x"}));
}

TEST(SharedContactPhoto, TheFormSendsAPhotoWithABadTypeAsBareBytes) {
  // The contact text travels as it came: the space in it survives, so it is not parsed and written
  // again. It forms the first part and has neither a file name nor a type.
  auto with = client::build_contact_form(R"({"a": 1})", PhotoFilePayload{"PNG", "image/png; q=\"1\"", "me.png"});
  ASSERT_EQ(with.parts.size(), 2u);
  EXPECT_EQ(with.parts[0].name, "data");
  EXPECT_EQ(with.parts[0].data, R"({"a": 1})");
  EXPECT_FALSE(with.parts[0].file_name);
  EXPECT_FALSE(with.parts[0].content_type);
  EXPECT_EQ(with.parts[1].name, "upload_file");
  EXPECT_EQ(with.parts[1].data, "PNG");
  EXPECT_EQ(with.parts[1].file_name, std::optional<std::string>("me.png"));
  // The type is passed on with its quoted parameter intact rather than cut to image/png.
  EXPECT_EQ(with.parts[1].content_type, std::optional<std::string>("image/png; q=\"1\""));
  // Each of these breaks the type's form: nothing at all, no slash, an empty half, a dangling
  // semicolon, a space, or a parameter without a value. The photo part is still sent, but the file
  // name goes together with the type.
  for (const char* bad : {"", "png", "image/", "/png", "image/png;", "image/p ng", "image/png; q"}) {
    auto bare = client::build_contact_form("{}", PhotoFilePayload{"x", bad, "me.png"});
    ASSERT_EQ(bare.parts.size(), 2u) << bad;
    EXPECT_FALSE(bare.parts[1].file_name) << bad;
    EXPECT_FALSE(bare.parts[1].content_type) << bad;
  }
  // Without a photo the form holds just the data part.
  EXPECT_EQ(client::build_contact_form("{}", std::nullopt).parts.size(), 1u);
}

TEST(SharedContactPhoto, PhotoNullIsInjectedIntoObjectsOnlyAndTheTextBecomesCompact) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // A missing photo key is appended at the end, while an existing one is overwritten in its place,
  // so the order of keys holds. Only a top-level object is touched: the photo inside the array
  // keeps its 2. Text that does not parse gives no result.
  const Case cases[] = {
      {R"({ "name" : "Mina",  "tags": [1, 2] })", R"({"name":"Mina","tags":[1,2],"photo":null})"},
      {R"({"photo": {"url": "https://x.test/a.png"}, "z": 1})", R"({"photo":null,"z":1})"},
      {R"([ 1, {"photo": 2} ])", "[1,{\"photo\":2}]"},
      {R"("text")", R"("text")"},
      {R"({"a":)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(client::inject_photo_null(c.in), c.out) << c.in;
}

TEST(SharedContactWriteAnswer, TheIdIsTextOrASignedIntegerAndAnythingElseIsRefused) {
  EXPECT_EQ(commands::extract_contact_id(json::parse(R"({"id":42})")).value(), "42");
  EXPECT_EQ(commands::extract_contact_id(json::parse(R"({"id":-7})")).value(), "-7");
  EXPECT_EQ(commands::extract_contact_id(json::parse(R"({"id":"c-1"})")).value(), "c-1");
  // Empty text is accepted as an id; only its kind is checked here.
  EXPECT_EQ(commands::extract_contact_id(json::parse(R"({"id":""})")).value(), "");
  // The large number fits only an unsigned integer and is refused like a fraction. Answers that
  // are not objects end in the same error as an object without an id.
  for (const char* bad : {R"({"id":1.5})", R"({"id":18446744073709551615})", R"({"id":null})", R"({"name":"x"})",
                          R"("42")", "null", "[42]"}) {
    auto id = commands::extract_contact_id(json::parse(bad));
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().code, error::ErrorCode::network) << bad;
    EXPECT_EQ(id.error().message, "error.shared_contacts.save_failed") << bad;
    EXPECT_EQ(id.error().detail, std::optional<std::string>("response missing id")) << bad;
  }
}

TEST(SharedContactWriteAnswer, TheCacheRowTakesOnlyTheFirstEntriesAndTheNonBlankOrganisationFields) {
  const auto value = json::parse(R"({
    "id": 9, "person": {"first_name": "Mina"},
    "emails": ["mina@corp.test", {"email": "second@corp.test"}],
    "phones": [{"number": "010"}, {"number": "011"}],
    "organization": {"company": "  ", "job_title": "Lead", "department": "R&D"},
    "photo": {"url": 5}, "avatarUrl": "https://x.test/a.png",
    "favorite": "true", "ai": true,
    "categories": [{"id": 3}, {"id": "4"}, 5, {"id": 6}]})");
  // The id is handed in by the caller, and the other fields are read from the value by stricter
  // rules than those of the list reader, which would take Mina as the name.
  const auto row = commands::contact_cache_row(value, "9");
  EXPECT_EQ(row.id, "9");
  EXPECT_FALSE(row.display_name);  // only the person's display name counts here
  // The first entry is a bare string, not an object with an address, and the second is not tried
  // in its place.
  EXPECT_FALSE(row.primary_email);
  EXPECT_EQ(row.primary_phone, std::optional<std::string>("010"));
  // The blank company is skipped before joining, so no separator leads the text; the escaped bytes
  // are the UTF-8 middle dot.
  EXPECT_EQ(row.organization, std::optional<std::string>("Lead \xC2\xB7 R&D"));
  // A photo URL that is not text leaves the field empty; avatarUrl is not used as a fallback here,
  // unlike in the list reader.
  EXPECT_FALSE(row.avatar_url);
  EXPECT_FALSE(row.favorite);
  EXPECT_TRUE(row.ai);
  EXPECT_EQ(client::category_ids_of(value), (std::vector<std::int64_t>{3, 6}));
  const auto blank = json::parse(R"({"organization": {"company": " ", "job_title": ""}})");
  // When all fields are blank the organisation is absent, not an empty string.
  EXPECT_FALSE(commands::contact_cache_row(blank, "x").organization);
}

}  // namespace
}  // namespace brimlet::shared_contacts
