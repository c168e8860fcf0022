// Framing over a growing receive buffer: literals split across reads, the size caps, responses fed byte by byte,
// and the recorded transcripts under tests/fixtures/imap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "helpers.h"

namespace brimlet::imap_parser {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Feeds `data` in pieces of `step` bytes; returns the text form of every response, one per line.
std::string feed(std::string_view data, std::size_t step) {
  std::string out;
  ResponseReader reader;
  std::size_t start = 0;
  std::size_t have = 0;
  while (start < data.size()) {
    have = std::min(data.size(), std::max(have, start) + step);
    ParsedResponse r = reader.read(data.substr(start, have - start));
    if (r.kind == OutcomeKind::incomplete) {
      if (have == data.size()) return out + "INCOMPLETE\n";
      continue;
    }
    if (r.failed()) return out + "FAILED: " + r.failure.message() + "\n";
    out += to_string(r.response) + "\n";
    start += r.consumed;
  }
  return out;
}

TEST(ImapReader, LiteralSplitAcrossReads) {
  const std::string in = "* 1 FETCH (UID 7 BODY[] {12}\r\nhello\r\nworld)\r\na1 OK done\r\n";
  ResponseReader reader;
  // Inside the announcement: no count known yet.
  ParsedResponse r = reader.read(std::string_view(in).substr(0, 25));
  EXPECT_EQ(r.kind, OutcomeKind::incomplete);
  EXPECT_FALSE(r.needed.has_value());
  // After the announcement: exactly the literal's missing bytes.
  r = reader.read(std::string_view(in).substr(0, 30));
  EXPECT_EQ(r.kind, OutcomeKind::incomplete);
  EXPECT_EQ(r.needed, std::optional<std::size_t>(12));
  r = reader.read(std::string_view(in).substr(0, 36));
  EXPECT_EQ(r.needed, std::optional<std::size_t>(6));
  // The literal is complete but the line is not.
  r = reader.read(std::string_view(in).substr(0, 42));
  EXPECT_EQ(r.kind, OutcomeKind::incomplete);
  EXPECT_FALSE(r.needed.has_value());
  r = reader.read(std::string_view(in).substr(0, 44));
  EXPECT_EQ(r.kind, OutcomeKind::incomplete);
  r = reader.read(std::string_view(in).substr(0, 45));
  ASSERT_EQ(r.kind, OutcomeKind::complete);
  EXPECT_EQ(r.consumed, 45u);
  EXPECT_EQ(to_string(r.response), "Fetch(1)[Uid(7), Body[] \"hello\\x0d\\x0aworld\"]");
  // The value is a view into the caller's buffer.
  const auto& body = std::get<AttributeValue::BodySection>(std::get<Response::Fetch>(r.response.value).attributes[1].value);
  EXPECT_EQ(body.data->data(), in.data() + 30);
  r = reader.read(std::string_view(in).substr(45));
  ASSERT_EQ(r.kind, OutcomeKind::complete);
  EXPECT_EQ(to_string(r.response), "TaggedStatus{tag=\"a1\", status=Ok, code=NIL, text=\"done\"}");
}

TEST(ImapReader, EveryChunkSizeGivesTheSameResponses) {
  const std::string in =
      "* 1 FETCH (BODY[] {12}\r\n{3}\r\nab\r\n)\r\n UID 9)\r\n* 2 FETCH (BODY[1] {0}\r\n UID 10)\r\n"
      "* LIST () \"/\" {4}\r\na\r\nb\r\n* OK [ALERT] x\r\n";
  const std::string expected = feed(in, in.size());
  EXPECT_EQ(expected,
            "Fetch(1)[Body[] \"{3}\\x0d\\x0aab\\x0d\\x0a)\\x0d\\x0a\", Uid(9)]\n"
            "Fetch(2)[Body[1] \"\", Uid(10)]\n"
            "List{attributes=[], delimiter=\"/\", name=\"a\\x0d\\x0ab\"}\n"
            "UntaggedStatus{status=Ok, code=Alert, text=\"x\"}\n");
  for (std::size_t step = 1; step < 40; ++step) EXPECT_EQ(feed(in, step), expected) << step;
}

TEST(ImapReader, LiteralCapIsFatalBeforeItsBytesArrive) {
  ResponseReader reader;
  ParsedResponse r = reader.read("* 1 FETCH (BODY[] {67108865}\r\n");
  EXPECT_EQ(r.kind, OutcomeKind::fatal);
  EXPECT_EQ(r.failure.position, 18u);
  // 64 MiB itself is allowed: the reader asks for exactly that many bytes.
  r = reader.read("* 1 FETCH (BODY[] {67108864}\r\n");
  EXPECT_EQ(r.kind, OutcomeKind::incomplete);
  EXPECT_EQ(r.needed, std::optional<std::size_t>(67108864));
  // However many digits the announcement has.
  EXPECT_EQ(parse_response("* 1 FETCH (BODY[] {99999999999999999999999999}\r\n").kind, OutcomeKind::fatal);
  EXPECT_EQ(parse_response("* 1 FETCH (BODY[] {00000000000000000000000003}\r\nabc)\r\n").kind,
            OutcomeKind::complete);
}

TEST(ImapReader, LineCapIsFatalAsSoonAsItIsExceeded) {
  const std::size_t cap = std::size_t{1} << 20;
  std::string search = "* SEARCH";
  while (search.size() + 8 <= cap - 2) search += " 1234567";
  if (const std::size_t rest = cap - 2 - search.size(); rest >= 2) {
    search += " " + std::string(rest - 1, '1');
  } else if (rest == 1) {
    search += " ";
  }
  ParsedResponse ok = parse_response(search + "\r\n");
  ASSERT_EQ(ok.kind, OutcomeKind::complete);  // exactly 1 MiB with its CRLF
  ParsedResponse over = parse_response(search + " \r\n");
  EXPECT_EQ(over.kind, OutcomeKind::fatal);
  EXPECT_EQ(over.failure.position, cap);
  // Without any line end the reader stops at the cap instead of waiting for more.
  ResponseReader reader;
  std::string endless(cap, 'x');
  EXPECT_EQ(reader.read(endless).kind, OutcomeKind::incomplete);
  endless.push_back('x');
  EXPECT_EQ(reader.read(endless).kind, OutcomeKind::fatal);
  // Literal bytes do not count against the line.
  Limits small;
  small.max_line = 64;
  std::string with_literal = "* 1 FETCH (BODY[] {200}\r\n" + std::string(200, 'b') + ")\r\n";
  EXPECT_EQ(parse_response(with_literal, small).kind, OutcomeKind::complete);
  EXPECT_EQ(parse_response("* 1 FETCH (BODY[] {2}\r\nab" + std::string(60, ' ') + ")\r\n", small).kind,
            OutcomeKind::fatal);
}

TEST(ImapReader, CapFailuresDoNotDependOnHowManyBytesFollow) {
  // Found by fuzzing: the failure excerpt showed whatever happened to be buffered after the decision.
  const std::string announce = "* METADATA \"\" (/shared/vendor/x/y {1111111111111}\r\n";
  ParsedResponse alone = parse_response(announce);
  ParsedResponse more = parse_response(announce + "multi\r\nline)\r\n* 1 EXISTS\r\n");
  ASSERT_EQ(alone.kind, OutcomeKind::fatal);
  EXPECT_EQ(more.kind, OutcomeKind::fatal);
  EXPECT_EQ(alone.failure.message(), more.failure.message());
  Limits small;
  small.max_line = 16;
  EXPECT_EQ(parse_response("* SEARCH 1 2 3 4 5 6", small).failure.message(),
            parse_response("* SEARCH 1 2 3 4 5 6 7 8 9\r\n", small).failure.message());
}

TEST(ImapReader, LargeAnswersCostLinearTime) {
  // A SEARCH answer of about 1 MB arriving 100 bytes at a time, and a LIST answer of 10,000 lines in one buffer.
  std::string search = "* SEARCH";
  for (int i = 1; search.size() < 1'000'000; ++i) search += " " + std::to_string(i);
  search += "\r\n";
  ResponseReader reader;
  ParsedResponse r;
  for (std::size_t have = 100;; have = std::min(search.size(), have + 100)) {
    r = reader.read(std::string_view(search).substr(0, have));
    if (r.kind != OutcomeKind::incomplete) break;
  }
  ASSERT_EQ(r.kind, OutcomeKind::complete);
  auto& datum = std::get<Response::MailboxData>(r.response.value).datum;
  EXPECT_GT(std::get<MailboxDatum::Search>(datum.value).numbers.size(), 100'000u);

  std::string lists;
  for (int i = 0; i < 10000; ++i) lists += "* LIST (\\HasNoChildren) \"/\" \"Folder " + std::to_string(i) + "\"\r\n";
  const std::string parsed = feed(lists, 1 << 16);
  EXPECT_EQ(std::count(parsed.begin(), parsed.end(), '\n'), 10000);
  EXPECT_EQ(parsed.find("FAILED"), std::string::npos);
}

TEST(ImapReader, ALiteralTheGrammarDoesNotExpectFails) {
  ParsedResponse r = parse_response("* OK text {5}\r\nabcde\r\n");
  EXPECT_EQ(r.kind, OutcomeKind::mismatch);
  EXPECT_EQ(parse_response("a1 OK [ALERT] done {x}\r\n").kind, OutcomeKind::complete);
}

TEST(ImapReader, BareLineFeedsEndTheResponse) {
  // A bare LF is no line end in IMAP, but waiting for a CRLF that never comes would hang the session.
  EXPECT_EQ(parse_response("* 1 EXISTS\n* 2 EXISTS\r\n").kind, OutcomeKind::mismatch);
  EXPECT_EQ(parse_response("* 1 FETCH (BODY[] {3}\nabc)\r\n").kind, OutcomeKind::mismatch);
}

// The transcripts under tests/fixtures/imap/transcripts parse completely, and their text forms match the files
// under expected/. BRIMLET_UPDATE_FIXTURES=1 rewrites those files (review the diff).
TEST(ImapReader, RecordedTranscripts) {
  const fs::path root = BRIMLET_IMAP_FIXTURES;
  const bool update = std::getenv("BRIMLET_UPDATE_FIXTURES") != nullptr;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(root / "transcripts")) {
    const std::string data = read_file(entry.path());
    const std::string whole = feed(data, data.size());
    EXPECT_EQ(whole.find("FAILED"), std::string::npos) << entry.path() << "\n" << whole;
    EXPECT_EQ(whole.find("INCOMPLETE"), std::string::npos) << entry.path();
    // Byte by byte, and in a few other chunk sizes, the responses are the same.
    for (std::size_t step : {1, 2, 3, 7, 64, 1000}) EXPECT_EQ(feed(data, step), whole) << entry.path() << " " << step;
    const fs::path expected = root / "expected" / (entry.path().stem().string() + ".txt");
    if (update) {
      std::ofstream(expected, std::ios::binary) << whole;
    } else {
      EXPECT_EQ(whole, read_file(expected)) << entry.path();
    }
    ++count;
  }
  EXPECT_GE(count, 7);
}

}  // namespace
}  // namespace brimlet::imap_parser
