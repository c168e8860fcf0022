/*
 * These tests pin both ends of the signature exchange with the server: the text of the GraphQL
 * documents that go out and the reading of the JSON data that comes back. The first test rebuilds
 * each document from indent and text pairs and compares it with the constant from the header, so a
 * change in whitespace alone fails. The second feeds parsed answers to server_signatures_from_data
 * and checks that odd shapes give an empty list or blank fields.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mail/signature/server_api.h"

namespace brimlet::mail::signature::server_api {
namespace {

// The result starts with a line break and ends with four spaces after the last one, like a raw
// string literal closed on an indented line. {8, "}"} alone becomes "\n        }\n    ".
std::string signature_document(const std::vector<std::pair<int, std::string>>& lines) {
  std::string out = "\n";
  for (const auto& [indent, text] : lines) out += std::string(indent, ' ') + text + "\n";
  return out + "    ";
}

TEST(SignatureGraphqlDocuments, AreSentByteForByte) {
  const auto list = signature_document({{8, "query allUserSignatures {"}, {12, "allUserSignatures {"}, {16, "edges {"},
                              {20, "node {"}, {24, "id"}, {24, "signatureId"}, {24, "default"}, {24, "signature {"},
                              {28, "id"}, {28, "title"}, {28, "content"}, {24, "}"}, {20, "}"}, {16, "}"},
                              {12, "}"}, {8, "}"}});
  // The length is checked apart from the text: 1 for the first line break, 439 for the sixteen
  // lines with their indents and breaks, and 4 closing spaces.
  EXPECT_EQ(list.size(), 444u);
  EXPECT_EQ(kListDocument, list);
  EXPECT_EQ(kCreateDocument, signature_document({{8, "mutation createSignature($signatureData: SignatureCreateInput!) {"},
                                       {12, "createSignature(signatureData: $signatureData) {"},
                                       {16, "signature { id title content }"}, {16, "ok"}, {12, "}"}, {8, "}"}}));
  EXPECT_EQ(kUpdateDocument,
            signature_document({{8, "mutation updateSignature($signatureGid: String!, $signatureData: SignatureUpdateInput!) {"},
                      {12, "updateSignature(signatureGid: $signatureGid, signatureData: $signatureData) {"},
                      {16, "ok"}, {12, "}"}, {8, "}"}}));
  EXPECT_EQ(kDeleteDocument, signature_document({{8, "mutation deleteSignature($signatureGids: [String!]) {"},
                                       {12, "deleteSignature(signatureGids: $signatureGids) { ok }"}, {8, "}"}}));
  EXPECT_EQ(kDefaultDocument,
            signature_document({{8, "mutation defaultSignature($signatureGid: String!, $isDefault: Boolean) {"},
                      {12, "defaultSignature(signatureGid: $signatureGid, isDefault: $isDefault) { result }"},
                      {8, "}"}}));
}

TEST(SignatureListAnswer, IsReadLeniently) {
  struct Case {
    const char* data;
    std::size_t count;
  };
  // A wrong type at any depth, even a root that is null or an array, counts as no signatures.
  const std::vector<Case> empty{{R"({"allUserSignatures":{"edges":[]}})", 0},
                                {R"({"allUserSignatures":null})", 0},
                                {R"({"allUserSignatures":{"edges":{}}})", 0},
                                {R"(null)", 0},
                                {R"([1])", 0}};
  for (const auto& c : empty) {
    EXPECT_EQ(server_signatures_from_data(nlohmann::json::parse(c.data)).size(), c.count) << c.data;
  }
  const auto list = server_signatures_from_data(nlohmann::json::parse(R"({"allUserSignatures":{"edges":[
      {"node":{"default":true,"signature":{"id":"g1","title":"One","content":"<p>plain</p>"}}},
      {"node":{"default":"true","signature":{"title":7,"content":"Content-Type: text/html; charset=utf-8\r\n\r\n<b>b</b>"}}},
      5,
      {"node":null}]}})"));
  // Unreadable edges keep their place as blank entries, so 5 and the null node still count towards
  // four.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "g1");
  EXPECT_TRUE(list[0].is_default);
  EXPECT_EQ(list[0].html, "<p>plain</p>");
  EXPECT_EQ(list[1].id, "");
  EXPECT_EQ(list[1].title, "");
  EXPECT_FALSE(list[1].is_default);
  EXPECT_EQ(list[1].html, "<b>b</b>");
  EXPECT_EQ(list[2].id, "");
  EXPECT_EQ(list[3].html, "");
}

}  // namespace
}  // namespace brimlet::mail::signature::server_api
