// The URL parser against Node's URL, the reference browsers share: a table of hosts and shapes an attacker uses to
// hide a private address, and random input built from the pieces the parser treats specially. Without node on the
// machine the comparison is skipped (the table of canonical hosts below still runs).
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "platform/url/url.h"

namespace brimlet::platform::url {
namespace {

using nlohmann::json;

// Gives the parser and Node the same inputs and compares their answers as JSON values.
// url_compare_with_node writes the cases into a JSON array, url_node_answers runs the script over
// it in a scratch folder, and url_ours builds the parser's answer in the script's shape. Answers
// are matched by index alone, so the array, the script's map and the list of sent cases must keep
// one order. The form test sends another shape of case through the same script, and the last test
// checks fixed answers without node.
struct UrlCase {
  std::string input;
  std::string base;  // empty: none
};

// The keys and the three kinds of answer (an object, null for a refused input, "base-failed" for a
// refused base) must match the script's, since the two JSON values are compared whole.
json url_ours(const UrlCase& c) {
  std::optional<Url> base;
  if (!c.base.empty()) {
    base = parse(c.base);
    if (!base) return "base-failed";
  }
  auto u = parse(c.input, base ? &*base : nullptr);
  if (!u) return nullptr;
  // Url keeps its parts without delimiters and Node's getters add them, so a scheme "https"
  // becomes "https:" and a query "x=1" becomes "?x=1". A query or fragment that is present but
  // empty gives "", as in Node; the difference from an absent one still shows in href.
  return json{{"href", u->href()},
              {"protocol", u->scheme + ":"},
              {"username", u->username},
              {"password", u->password},
              {"hostname", u->host},
              {"port", u->port ? std::to_string(*u->port) : ""},
              {"pathname", u->pathname()},
              {"search", u->query && !u->query->empty() ? "?" + *u->query : ""},
              {"hash", u->fragment && !u->fragment->empty() ? "#" + *u->fragment : ""}};
}

// Node puts the script itself at argv[1], so the cases file is argv[2] and the answers file
// argv[3]. A case is a form when the key exists, even with an empty text, while an empty base
// counts as none, as in url_ours.
constexpr const char* kNodeScript = R"(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(c => {
  if (c.form !== undefined) {
    // The constructor drops one leading "?", which is not the parser's: give it one to drop.
    const p = new URLSearchParams(c.form.startsWith('?') ? '?' + c.form : c.form);
    return {pairs: [...p], text: p.toString()};
  }
  let base;
  if (c.base) { try { base = new URL(c.base); } catch (e) { return 'base-failed'; } }
  try {
    const u = base ? new URL(c.input, base) : new URL(c.input);
    return {href: u.href, protocol: u.protocol, username: u.username, password: u.password,
            hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash};
  } catch (e) { return null; }
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)";

// Node's answers for the cases (inputs travel as JSON, so any byte survives); none when node cannot run.
std::optional<json> url_node_answers(const json& cases) {
  // The shell's status is nonzero both when node is absent and when it fails to start; the callers
  // turn nullopt into a skipped test.
  if (std::system("node --version >/dev/null 2>&1") != 0) return std::nullopt;
  // Names of this process and call: the tests run side by side as separate processes over one temporary folder.
  static int calls = 0;
  const std::string dir = ::testing::TempDir() + "/url_ref_" + std::to_string(::getpid()) + "_" + std::to_string(calls++);
  std::filesystem::create_directories(dir);
  const std::string script = dir + "/url_ref.js";
  const std::string in = dir + "/url_cases.json";
  const std::string out = dir + "/url_answers.json";
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before node opens it. The same holds for the cases below.
  std::ofstream(script) << kNodeScript;
  // By default dump throws on ill-formed UTF-8; here such bytes would become U+FFFD instead.
  std::ofstream(in) << cases.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string command = "node " + script + " " + in + " " + out;
  if (std::system(command.c_str()) != 0) return std::nullopt;
  json parsed;
  {
    std::ifstream answers(out);
    parsed = json::parse(answers);
  }
  // With an error code the removal does not throw, so a folder that stays behind does not fail the
  // test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return parsed;
}

// dump in its strict default throws on ill-formed UTF-8, and that exception is the answer: a lone
// byte FF gives false, the two bytes of "é" give true.
bool url_valid_utf8_text(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// GTEST_SKIP and ASSERT_EQ leave just this function, and need it to return void. The tests
// therefore call it as their last statement.
void url_compare_with_node(const std::vector<UrlCase>& cases) {
  json list = json::array();
  // Pointers into the caller's vector, which stays unchanged during the call. Skipped inputs enter
  // neither list, so answer i belongs to sent[i].
  std::vector<const UrlCase*> sent;
  for (const auto& c : cases) {
    if (!url_valid_utf8_text(c.input)) continue;  // JSON carries text; the lossy cases are covered by the table
    list.push_back({{"input", c.input}, {"base", c.base}});
    sent.push_back(&c);
  }
  auto answers = url_node_answers(list);
  if (!answers) GTEST_SKIP() << "node is not available to compare with";
  ASSERT_EQ(answers->size(), sent.size());
  int mismatches = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const json ours = url_ours(*sent[i]);
    const json& node = (*answers)[i];
    // Deliberately stricter: an ACE label that does not decode to a valid label is refused, where Node keeps it.
    const bool stricter_ace = ours.is_null() && node.is_object() &&
                              node["hostname"].get<std::string>().find("xn--") != std::string::npos;
    // The exception covers refusals alone: if both sides accept an "xn--" host and differ in a
    // field, that is a mismatch, as is an input that Node refuses and the parser takes.
    if (ours != node && !stricter_ace) {
      ++mismatches;
      // The first twenty are printed in full and the rest just counted, which keeps a broken
      // random run readable.
      if (mismatches <= 20) {
        ADD_FAILURE() << "input " << json(sent[i]->input).dump() << " base " << json(sent[i]->base).dump()
                      << "\n ours " << ours.dump() << "\n node " << (*answers)[i].dump();
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UrlAgainstNode, HostsThatHideAnAddressAndTheShapesAroundThem) {
  std::vector<UrlCase> cases;
  for (const char* host :
       {"localhost", "a.localhost", "127.0.0.1", "127.1", "2130706433", "0x7f.0.0.1", "017700000001", "0x7f000001",
        "0177.0.0.1", "127.0.1", "127.000.000.001", "[::1]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "10.1.2.3",
        "169.254.169.254", "100.64.0.9", "198.18.0.1", "[fe80::1]", "[fd00::9]", "[::127.0.0.1]",
        "[64:ff9b::a01:203]", "[2002:a01:203::1]", "[0:0:0:0:0:0:0:1]", "[::]", "[1:0:0:2:0:0:0:3]", "0",
        "0x", "4294967295", "4294967296", "256.0.0.1", "1.2.3.4.", "1.2.3.4..", "1.2.3.09", "08.1.2.3",
        "0x100.1.2.3", "EXAMPLE.com", "ex%41mple.com", "ex%2541mple.com", "%31%32%37.0.0.1", "xn--nxasmq6b.com",
        "xn--a.com", "ＥＸＡＭＰＬＥ.com", "bücher.de", "faß.de", "a..b", ".example.", "exa mple.com", "exa<mple",
        "[::1", "::1]", "[fe80::1%25en0]", "[1::2::3]", "[1:2:3:4:5:6:7:8:9]", "[::1.2.3]", "[::1.2.3.04]",
        "1.2.3.4:65535", "1.2.3.4:65536", "example.com:443", "example.com:080", "example.com:", "user:pw@h.com",
        "a@b@c.com", "@h.com", "h.com\\@evil.com", "%00.com", "%7f.com", "a%2Fb.com", "xn--.com", "foo.09",
        "foo.0x", "foo.0x4", "1.0x", "0X7F.1"}) {
    for (const char* scheme : {"https://", "http://", "wss://", "ftp://", "foo://"}) {
      cases.push_back({std::string(scheme) + host + "/p", ""});
    }
  }
  for (const char* input :
       {"https://h.com/a/./b/../c/%2e%2E/d?x=1#f", "HTTPS://H.COM:443/", "https:h.com", "https:/\\h.com/x",
        "  https://h.com/ \t", "https://h\t.c\nom/", "https://h.com/ä?ä#ä", "https://h.com/?'\"<>`{}",
        "https://h.com/a b/\"<>`{}^|", "data:image/png;base64,AAAA", "data:,a b ?c#d", "mailto:someone@x.com",
        "file:///etc/passwd", "file://localhost/etc", "file://host/share", "file:c:/x", "file:///C|/x/../..",
        "ftp://u@h/", "javascript:alert(1)", "blob:https://h.com/x", "foo:/a/../b", "foo://h/a/./b",
        "foo:/.//a", "sc://ñ/x", "sc://a b/", "non-spec:/..//p", "https://h.com/..%2f..", "http://[::1]:80/",
        "https://h.com?q=a+b%20c&d", "https://u:p:q@h.com/", "https://%40@h.com", "http://h.com/%zz",
        "https://", "http:///h.com", "https:///", "//h.com/x", "/abs", "rel"}) {
    cases.push_back({input, ""});
  }
  for (const char* location :
       {"/b", "b", "../../b", "//other.com/x", "?q", "#f", "https://x.com", "http:z", "https:z", "\\\\x.com/",
        "//127.1", "//[::1]/", "./", "", ".", "..", "/..", "ftp://x/", "//@evil.com", "http://example.com:80/",
        "%2e%2e/x"}) {
    // "../../b" gives "/b" here, but "/C:/b" against the file base below, where the drive letter
    // is not climbed over. The data: base has an opaque path, against which "#f" resolves and "b"
    // is refused.
    cases.push_back({location, "https://img.example.com/a/b/c.png?x#y"});
    cases.push_back({location, "file:///C:/dir/file"});
    cases.push_back({location, "foo://h/a/b"});
    cases.push_back({location, "data:text/plain,x"});
  }
  url_compare_with_node(cases);
}

TEST(UrlAgainstNode, RandomInputFromThePiecesTheParserTreatsSpecially) {
  const std::vector<std::string> schemes = {"https://", "http://", "HtTp://", "ftp://", "file:///", "file:",
                                            "data:", "foo:", "foo://", "", "//", "/", "\\\\", "https:", "ws://"};
  const std::vector<std::string> pieces = {
      "a", "Z", "1", "09", "255", "256", "0x", "0X7f", "x", ".", "..", "/", "\\", ":", "@", "?", "#", "[", "]",
      "%", "%2e", "%2E", "%41", "%zz", "%00", " ", "\t", "\n", "é", "ß", "ｅ", "\u3002", "xn--", "-", "+", "'",
      "\"", "<", ">", "^", "|", "{", "}", "`", "&", "=", ";", "~", "::", "ffff", "1.2.3.4", "C:", "c|", "\u200d"};
  // A fixed seed and plain remainders give the same inputs on each run and with each standard
  // library. Changing a list or the order of draws changes the inputs that follow.
  std::mt19937 rng(20261228);
  std::vector<UrlCase> cases;
  for (int i = 0; i < 20000; ++i) {
    std::string input = schemes[rng() % schemes.size()];
    // From 0 to 11 pieces, so a bare scheme or an empty input is tried too.
    const int count = static_cast<int>(rng() % 12);
    for (int k = 0; k < count; ++k) input += pieces[rng() % pieces.size()];
    std::string base;
    if (rng() % 3 == 0) base = (rng() % 2 == 0) ? "https://h.example/a/b?q#f" : "file:///C:/a/b";
    cases.push_back({input, base});
  }
  url_compare_with_node(cases);
}

TEST(FormUrlencodedAgainstNode, ParsesAndWritesLikeUrlSearchParams) {
  const std::vector<std::string> inputs = {
      "t=0123&u=https%3A%2F%2Fh.com%2Fa.png%3Fx%3D1", "u=&u=second", "u", "=x", "&&a=1&&", "a=b=c", "a+b=c+d",
      "a%2Bb=%2B", "%zz=%4", "u=%E2%82%AC", "u=%FF%FE", "u=%C3", "u=%ED%A0%80", "u=%F0%9F%98%80x", "é=ü", "?a=1",
      "a=1;b=2", "%00=%00", "  spaced  =  x "};
  json list = json::array();
  for (const auto& input : inputs) list.push_back({{"form", input}});
  auto answers = url_node_answers(list);
  if (!answers) GTEST_SKIP() << "node is not available to compare with";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The script doubles a leading "?" for the constructor to drop one, so "?a=1" has the name
    // "?a" on both sides.
    const FormPairs pairs = parse_form_urlencoded(inputs[i]);
    json ours_pairs = json::array();
    // Two strings make the array [k, v], the form in which the script spreads its pairs; order and
    // repeated names count.
    for (const auto& [k, v] : pairs) ours_pairs.push_back({k, v});
    EXPECT_EQ(ours_pairs, (*answers)[i]["pairs"]) << inputs[i];
    // The text is written anew from the pairs, not echoed: "a=b=c" is read as a and "b=c" and
    // comes out as "a=b%3Dc".
    EXPECT_EQ(serialize_form_urlencoded(pairs), (*answers)[i]["text"].get<std::string>()) << inputs[i];
  }
}

// The host a request would go to, whatever the spelling (held here too, so that a machine without node still
// checks the forms the address guard depends on).
TEST(UrlHosts, EveryNumericSpellingBecomesTheDottedAddress) {
  struct Row {
    const char* input;
    const char* host;
    HostKind kind;
  };
  // In "127.1" the last part fills the three remaining bytes. 2130706433 is 0x7f000001, and
  // 017700000001 is the same number in octal. Percent escapes are decoded before the host is
  // tested for being a number, and a final dot on a domain is kept.
  for (const Row& row : {Row{"https://127.1/", "127.0.0.1", HostKind::Ipv4},
                         Row{"https://2130706433/", "127.0.0.1", HostKind::Ipv4},
                         Row{"https://0x7f.0.0.1/", "127.0.0.1", HostKind::Ipv4},
                         Row{"https://017700000001/", "127.0.0.1", HostKind::Ipv4},
                         Row{"https://%31%32%37.1/", "127.0.0.1", HostKind::Ipv4},
                         Row{"https://[::ffff:7f00:1]/", "[::ffff:7f00:1]", HostKind::Ipv6},
                         Row{"https://[0:0::1]/", "[::1]", HostKind::Ipv6},
                         Row{"https://A.LocalHost./", "a.localhost.", HostKind::Domain}}) {
    auto u = parse(row.input);
    ASSERT_TRUE(u) << row.input;
    EXPECT_EQ(u->host, row.host) << row.input;
    EXPECT_EQ(u->host_kind, row.kind) << row.input;
  }
  // A host whose last label is a number must be a valid IPv4 address: 256 in a byte or a fifth
  // part refuses the URL, with no fallback to a domain.
  for (const char* bad : {"https://256.0.0.1/", "https://1.2.3.4.5/", "https://[::1/", "https:///", "https://a b/"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace brimlet::platform::url
