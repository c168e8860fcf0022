// Deeply nested message/rfc822 parts from outside: the parser follows a bounded number of levels, keeps the rest
// as one opaque attachment, and a parse costs memory in proportion to its input, whatever the nesting.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "mime_parser/core/builder.h"
#include "mime_parser/mail/parser.h"
#include "parse_kept.h"

namespace brimlet::mime_parser {
namespace {

using test_parsing::parse;

// A multipart with the outer text, then `levels` message/rfc822 parts each holding the next one.
std::string nested_messages(int levels, const std::string& level_header) {
  std::string m =
      "Subject: outer\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "outer text\r\n--b\r\n";
  for (int i = 0; i < levels; ++i) m += level_header;
  m += "Subject: deepest\r\n\r\nx\r\n--b--\r\n";
  return m;
}

// A base64 message/rfc822 holding a multipart of `count` attached messages side by side.
std::string encoded_message_of_siblings(int count) {
  std::string inner = "Subject: inner\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n";
  for (int i = 0; i < count; ++i) inner += "--c\r\nContent-Type: message/rfc822\r\n\r\nSubject: s\r\n\r\nx\r\n";
  inner += "--c--\r\n";
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < inner.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(inner[i]) << 16;
    if (i + 1 < inner.size()) v |= static_cast<unsigned char>(inner[i + 1]) << 8;
    if (i + 2 < inner.size()) v |= static_cast<unsigned char>(inner[i + 2]);
    b64 += {k[v >> 18], k[(v >> 12) & 63], i + 1 < inner.size() ? k[(v >> 6) & 63] : '=',
            i + 2 < inner.size() ? k[v & 63] : '='};
    if (i % 57 == 54) b64 += "\r\n";
  }
  return "Subject: outer\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
         "outer text\r\n--b\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         b64 + "\r\n--b--\r\n";
}

long resident_kb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The peak resident growth, in KB, of running `work` in a child process (a fresh peak of its own).
long peak_growth_kb(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long before = resident_kb();
    work();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long growth = usage.ru_maxrss - before;
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return growth;
}

TEST(MimeNesting, DeepMessageNestingCostsMemoryInProportionToTheInput) {
  struct Case {
    const char* what;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"5,000 levels in place", nested_messages(5000, "Content-Type: message/rfc822\r\n\r\n")},
      {"2,500 levels with a subject each",
       nested_messages(2500, "Content-Type: message/rfc822\r\n\r\nSubject: s\r\nContent-Type: message/rfc822\r\n\r\n")},
      {"3,000 attached messages inside an encoded one", encoded_message_of_siblings(3000)},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.raw.size(), 150'000u) << c.what;
    const long growth_kb = peak_growth_kb([&] {
      const mail::ParsedMessage parsed = mail::parse_all_with(c.raw);
      if (parsed.body_text.value_or("").find("outer text") == std::string::npos) ::_exit(3);
    });
    // The input is under 200 KB; following every level took 450 MB and more.
    EXPECT_GE(growth_kb, 0) << c.what;
    EXPECT_LT(growth_kb, 32 * 1024) << c.what;
    const mail::ParsedMessage parsed = mail::parse_all_with(c.raw);
    EXPECT_EQ(parsed.body_text.value_or(""), "outer text") << c.what;
    EXPECT_EQ(parsed.header.subject.value_or(""), "outer") << c.what;
  }
}

// Resident growth, in KB, that `work` leaves behind in a child process once it returned (negative where the
// allocator gave back more than the work kept); none when the child could not report it.
std::optional<long> retained_kb(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    work();  // once first: the allocator settles its thresholds on the first large buffers
    const long before = resident_kb();
    work();
    const long retained = resident_kb() - before;
    (void)!::write(fds[1], &retained, sizeof retained);
    ::_exit(0);
  }
  ::close(fds[1]);
  long retained = 0;
  const bool reported = ::read(fds[0], &retained, sizeof retained) == sizeof retained;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return retained;
}

TEST(MimeNesting, LargeParsesGiveTheirMemoryBack) {
  // An 8 MB attachment: its decoded copy, the nested parse and the records are freed when the parse is dropped,
  // and the pages go back to the system instead of staying with the allocator.
  std::string raw = "Subject: big\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                    "text\r\n--b\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n";
  for (int line = 0; line < 140'000; ++line) raw += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx\r\n";
  raw += "--b--\r\n";
  const auto retained = retained_kb([&] {
    auto parsed = MessageParser::default_().parse(raw);
    if (!parsed || parsed->parts.size() != 3) ::_exit(3);
  });
  ASSERT_TRUE(retained.has_value());
  // The sanitizer build's allocator keeps freed blocks in its quarantine and gives nothing back on a trim: there
  // the parse still runs and frees, without the bound on what stays resident.
#if !defined(BRIMLET_SANITIZED_PROGRAM)
  EXPECT_LT(*retained, 2 * 1024);
#endif
}

TEST(MimeNesting, LevelsBelowTheCapAreOneOpaqueAttachment) {
  const std::string raw = nested_messages(40, "Content-Type: message/rfc822\r\n\r\n");
  Message m = parse(raw);
  const Message* cur = &m;
  std::size_t opened = 0;
  const MessagePart* last = nullptr;
  while (true) {
    const MessagePart& p = cur->parts.size() > 2 ? cur->parts[2] : cur->parts[0];
    last = &p;
    if (p.body.kind != PartType::Kind::NestedMessage) break;
    ++opened;
    cur = p.body.message.get();
  }
  EXPECT_EQ(opened, kMaxMessageNesting);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->body.kind, PartType::Kind::Bytes);
  EXPECT_TRUE(last->decode_failed);
  // The opaque part holds the rest of the nesting as it came, up to the outer delimiter.
  EXPECT_NE(last->contents().find("Subject: deepest"), std::string_view::npos);
  EXPECT_EQ(m.body_text(0)->view(), "outer text");
}

}  // namespace
}  // namespace brimlet::mime_parser
