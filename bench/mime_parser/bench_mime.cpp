// Parses one generated mbox with this parser and with GMime 3 in the same run: messages/s and MB/s for
// parse-only and for parse plus decoding every text part to UTF-8, and the peak memory of one message's parse.
// Usage: bench_mime [messages=3000] [rounds=15] [one unlabelled legacy body in N messages=20]
//
// The two parsers take turns, round by round (which one goes first alternates), so that both meet the same load
// on the machine; a first round of each warms the caches and is not counted. Each side's figure is the median of
// its rounds, and the ratio is the median of the rounds' own ratios: the two passes of a round run back to back,
// so a change of load between rounds cancels out of it. Pin the process to one core (taskset -c N) on a busy
// machine.
//
// The mbox mixes multipart/alternative text and HTML, quoted-printable and base64 bodies, encoded words in
// several charsets, 10% of messages with a 20-200 KB base64 attachment, and unlabelled legacy bodies.
#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "mime_parser/core/builder.h"

#ifdef BRIMLET_BENCH_GMIME
#include <gmime/gmime.h>
#endif

// ---- allocation accounting (C++ allocations of this process)
namespace {
// Live holds the bytes handed out by the operators below and not yet freed; peak is the highest
// live value since it was last set. Memory that C code takes straight from malloc is not counted.
std::atomic<std::size_t> g_live{0}, g_peak{0};
void note_alloc(std::size_t n) {
  // fetch_add returns the old total, so n is added again to get the new one.
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads peak, and the loop ends once the stored peak is at least this
  // thread's total. With live at 100, an allocation of 50 gives 150 and lifts a peak of 120 to
  // 150.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  // The requested size is kept in front of the block so that delete can subtract it. The prefix is
  // 16 bytes, more than a size needs, so that the returned pointer keeps malloc's alignment on
  // 64-bit platforms.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // Steps back over the prefix to reach the size and the address malloc returned. The offset must
  // match the one in operator new, or free would get a wrong pointer.
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
// The size passed in is ignored because the prefix already holds it. The array forms forward as
// well, so all of these go through one count.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using brimlet::mime_parser::Message;
using brimlet::mime_parser::MessageParser;
using brimlet::mime_parser::PartType;

std::string convert(const char* to, const std::string& utf8) {
  iconv_t cd = iconv_open(to, "UTF-8");
  // If iconv doesn't know the charset, the text stays UTF-8, although the caller still labels it
  // with the charset it asked for.
  if (cd == (iconv_t)-1) return utf8;
  // Four bytes for each input byte plus 16 leaves room for the escape sequences of ISO-2022-JP.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t il = utf8.size(), ol = out.size();
  char* o = out.data();
  iconv(cd, &in, &il, &o, &ol);
  // A call without input writes the bytes that return a stateful charset to its start state.
  // Without it, ISO-2022-JP text would end while still in its double-byte mode.
  iconv(cd, nullptr, nullptr, &o, &ol);
  iconv_close(cd);
  // ol now counts the unused bytes, so the difference is the length written.
  out.resize(out.size() - ol);
  return out;
}

std::string b64(const std::string& in, bool wrap = true) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t line = 0;
  // Three bytes become four characters, and missing bytes count as zero and print as '='. For the
  // single byte 0x4D, v is 0x4D0000, the first two indexes are 19 and 16, and the result is
  // "TQ==".
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
    // A line ends at 76 characters, which is 19 groups or 57 input bytes. Encoded words pass wrap
    // as false, since a line break inside one would break the header.
    if (wrap && (line += 4) >= 76) {
      out += "\r\n";
      line = 0;
    }
  }
  // Ends a partly filled last line; a full one already has its break, and empty input stays empty.
  if (wrap && line) out += "\r\n";
  return out;
}

std::string qp(const std::string& in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // A line break stays a real one and is written as CRLF. Carriage returns in the input are
    // dropped below, so CRLF input doesn't come out doubled.
    if (c == '\n') {
      out += "\r\n";
      line = 0;
      continue;
    }
    if (c == '\r') continue;
    std::string piece;
    // The equals sign, controls other than tab, and bytes from 0x7F up are escaped: 0xEC becomes
    // "=EC". Spaces pass through as they are.
    if (c == '=' || c >= 0x7F || (c < 0x20 && c != '\t')) {
      piece = {'=', hex[c >> 4], hex[c & 15]};
    } else {
      piece = std::string(1, static_cast<char>(c));
    }
    // Breaking before the piece keeps an escape whole. The limit of 75 leaves one column for the
    // soft break's '=', within the 76 that quoted-printable allows: at column 74 a three-character
    // escape would reach 77, so it moves to the next line.
    if (line + piece.size() > 75) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  }
  return out;
}

const char* kKorean = "안녕하세요. 이번 주 회의 자료를 보내드립니다. 검토 후 의견 부탁드립니다. 일정은 목요일 오후 세 시입니다. ";
const char* kJapanese = "いつもお世話になっております。来週の打ち合わせの件でご連絡いたしました。ご確認のほどよろしくお願いいたします。";
const char* kRussian = "Добрый день! Направляю вам отчёт за прошлый месяц. Прошу ознакомиться и сообщить замечания. ";
const char* kEnglish =
    "Hello team, please find the quarterly numbers below. The review meeting moves to Thursday afternoon and we "
    "will go through the open items one by one. Let me know if anything is missing. ";

std::string repeat(const std::string& s, std::size_t n) {
  std::string o;
  for (std::size_t i = 0; i < n; ++i) o += s;
  return o;
}

std::string html_of(const std::string& text) {
  return "<html><head><title>t</title></head><body><div style=\"font-family: sans-serif\"><p>" + text +
         "</p><p>Regards,<br>Someone</p></div></body></html>";
}

// legacy_every: one message in that many has an unlabelled legacy body (the statistical detector reads those
// whole; it is by far the slowest step per byte, so the share matters).
std::vector<std::string> generate(std::size_t count, std::uint32_t seed, std::size_t legacy_every) {
  // The seed drives the body lengths and the attachments; the remaining choices follow from the
  // index i.
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(count);
  const std::string ko = kKorean, ja = kJapanese, ru = kRussian, en = kEnglish;
  for (std::size_t i = 0; i < count; ++i) {
    std::string m;
    m += "Return-Path: <sender" + std::to_string(i) + "@example.com>\r\n";
    m += "Received: from mail.example.com (mail.example.com [192.0.2." + std::to_string(i % 250) +
         "])\r\n\tby mx.example.net with ESMTPS id ABC" + std::to_string(i) +
         "\r\n\tfor <rcpt@example.net>; Mon, 15 Jan 2024 10:20:30 +0900\r\n";
    m += "Message-ID: <" + std::to_string(i) + ".bench@example.com>\r\n";
    // Minutes run from 10 to 59, so they need no zero padding.
    m += "Date: Mon, 15 Jan 2024 10:" + std::to_string(10 + i % 50) + ":30 +0900\r\n";
    // The header charset goes by i % 5, apart from the body choices below, which use other
    // divisors.
    switch (i % 5) {
      case 0:
        m += "From: =?UTF-8?B?" + b64("홍길동", false) + "?= <hong@example.com>\r\n";
        m += "Subject: =?UTF-8?B?" + b64("주간 회의 자료 " + std::to_string(i), false) + "?=\r\n";
        break;
      case 1:
        m += "From: =?ISO-8859-1?Q?Ren=E9_Dupont?= <rene@example.fr>\r\n";
        m += "Subject: =?ISO-8859-1?Q?R=E9union_de_la_semaine?= " + std::to_string(i) + "\r\n";
        break;
      case 2:
        m += "From: =?EUC-KR?B?" + b64(convert("EUC-KR", "김철수"), false) + "?= <kim@example.kr>\r\n";
        m += "Subject: =?EUC-KR?B?" + b64(convert("EUC-KR", "보고서 제출 안내"), false) + "?=\r\n";
        break;
      case 3:
        m += "From: =?ISO-2022-JP?B?" + b64(convert("ISO-2022-JP", "山田太郎"), false) + "?= <yamada@example.jp>\r\n";
        m += "Subject: =?ISO-2022-JP?B?" + b64(convert("ISO-2022-JP", "打ち合わせの件"), false) + "?=\r\n";
        break;
      default:
        m += "From: \"Ivan Petrov\" <ivan@example.ru>\r\n";
        // The five KOI8-R bytes become 15 characters, well short of the length at which qp() would
        // put a soft break into the header.
        m += "Subject: =?KOI8-R?Q?" + qp(convert("KOI8-R", "Отчёт")) + "?= " + std::to_string(i) + "\r\n";
    }
    m += "To: Team <team@example.net>, \"Doe, Jane\" <jane@example.net>\r\nMIME-Version: 1.0\r\n";
    std::size_t size = 4 + rng() % 12;
    // Zero turns legacy bodies off and also keeps the modulo from dividing by zero. With 20,
    // messages 3, 23, 43 and so on are legacy; their i % 3 is 0, 2 and 1, so they take EUC-KR,
    // WINDOWS-1251 and SHIFT_JIS in turn. Values 1 to 3 give none, as the remainder never reaches
    // 3.
    bool legacy = legacy_every > 0 && i % legacy_every == 3;
    bool attach = i % 10 == 5;
    std::string text;
    if (legacy) {
      // Unlabelled legacy body.
      const char* charset = i % 3 == 0 ? "EUC-KR" : i % 3 == 1 ? "SHIFT_JIS" : "WINDOWS-1251";
      const std::string& src = i % 3 == 0 ? ko : i % 3 == 1 ? ja : ru;
      // The part names no charset, so a parser has just the raw bytes to go by.
      m += "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
      m += convert(charset, repeat(src + "\n", size));
      m += "\r\n";
      out.push_back(std::move(m));
      // A legacy message ends here, so it gets no attachment even where i % 10 is 5.
      continue;
    }
    text = repeat(i % 2 ? ko + "\n" : en + "\n", size);
    // The boundary value itself starts with two dashes, so its delimiter lines start with four.
    // The "alt" and "mix" prefixes keep the inner and outer boundaries from being taken for each
    // other.
    std::string alt = "--alt" + std::to_string(i);
    // One message in three has base64 plain text and quoted-printable HTML, and the others have it
    // the other way round, so each multipart message uses both decoders. The string begins with
    // its own Content-Type header, so it can end the message's headers or serve as a part of the
    // mixed wrapper.
    std::string body =
        "Content-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n--" + alt +
        "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: " +
        (i % 3 ? "quoted-printable\r\n\r\n" + qp(text) : "base64\r\n\r\n" + b64(text)) + "\r\n--" + alt +
        "\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: " +
        (i % 3 ? "base64\r\n\r\n" + b64(html_of(text)) : "quoted-printable\r\n\r\n" + qp(html_of(text))) + "\r\n--" +
        alt + "--\r\n";
    if (attach) {
      std::string mix = "--mix" + std::to_string(i);
      // From 20 KB to just under 200 KB before encoding; base64 adds a third, plus the line
      // breaks.
      std::size_t bytes = 20 * 1024 + rng() % (180 * 1024);
      std::string blob(bytes, '\0');
      for (auto& c : blob) c = static_cast<char>(rng());
      m += "Content-Type: multipart/mixed; boundary=\"" + mix + "\"\r\n\r\n--" + mix + "\r\n" + body + "\r\n--" +
           mix + "\r\nContent-Type: application/pdf; name=\"report-" + std::to_string(i) +
           ".pdf\"\r\nContent-Disposition: attachment; filename=\"report-" + std::to_string(i) +
           ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64(blob) + "\r\n--" + mix + "--\r\n";
    } else {
      m += body;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The generated messages as one mbox, and split back into messages (both parsers get the same bytes).
std::vector<std::string> via_mbox(const std::vector<std::string>& msgs) {
  std::string mbox;
  std::size_t size = 0;
  // The separator line and the closing newline take 49 bytes, so 64 per message is enough to build
  // the mbox without growing the string.
  for (const auto& m : msgs) size += m.size() + 64;
  mbox.reserve(size);
  for (const auto& m : msgs) mbox += "From bench@example.com Mon Jan 15 10:20:30 2024\n" + m + "\n";
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < mbox.size()) {
    std::size_t body = mbox.find('\n', pos) + 1;
    // Finds the next separator by its full sender text. Body lines are not escaped for mbox, so
    // this relies on no generated line starting with the same words.
    std::size_t next = mbox.find("\nFrom bench@example.com ", body);
    std::size_t end = next == std::string::npos ? mbox.size() : next;
    // The newline added after each message is left out, so a message comes back byte for byte. The
    // last one has no separator after it and keeps that newline.
    out.push_back(mbox.substr(body, end - body));
    pos = next == std::string::npos ? mbox.size() : next + 1;
  }
  return out;
}

// Writes to a volatile count as visible effects, so the compiler can't drop the parsing whose
// results are added here.
volatile std::size_t g_sink = 0;

// Adds up the sizes of text and HTML bodies, the subject and the sender names, going down into
// nested messages. It reads what the parsed message holds and makes no charset conversion of its
// own.
std::size_t decode_ours(const Message& m) {
  std::size_t n = 0;
  for (const auto& p : m.parts) {
    if (p.body.kind == PartType::Kind::Text || p.body.kind == PartType::Kind::Html) n += p.body.data.size();
    if (p.body.kind == PartType::Kind::NestedMessage) n += decode_ours(*p.body.message);
  }
  if (auto s = m.subject()) n += s->size();
  if (auto f = m.from())
    for (const auto* a : f->iter()) n += a->name ? a->name->size() : 0;
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
double timed(F& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return seconds_since(t0);
}

// Takes a copy, so sorting leaves the caller's round order alone. An even count averages the
// middle two: 1, 2, 4 and 9 give 3. No values give 0, which is how a side that didn't run shows
// up.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

constexpr int kWarmUpRounds = 1;

// Seconds per pass of each side, round by round (warm-up rounds left out).
struct Turns {
  std::vector<double> ours, peer;

  double ours_median() const { return median(ours); }
  double peer_median() const { return median(peer); }
  // ours/peer as rates, from each round's own pair.
  double ratio_median() const {
    std::vector<double> ratios;
    // Entry i of both lists comes from the same round. Dividing peer seconds by our seconds gives
    // the ratio of the rates: 0.5 s for ours against 1.0 s for the peer is 2.0. Without a peer its
    // list is empty and the median is 0.
    for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i)
      if (ours[i] > 0 && peer[i] > 0) ratios.push_back(peer[i] / ours[i]);
    return median(ratios);
  }
};

// `peer` may be null (no reference built in): then only our passes run.
template <class Ours, class Peer>
Turns take_turns(const char* what, int rounds, Ours&& ours, Peer* peer) {
  Turns turns;
  for (int r = 0; r < kWarmUpRounds + rounds; ++r) {
    double mine = 0, theirs = 0;
    // Even rounds start with our pass and odd ones with the peer's. With 15 rounds there are 16
    // turns, and of the counted ones the peer goes first in eight and ours in seven.
    if (r % 2 == 0 || !peer) {
      mine = timed(ours);
      if (peer) theirs = timed(*peer);
    } else {
      theirs = timed(*peer);
      mine = timed(ours);
    }
    const bool counted = r >= kWarmUpRounds;
    std::printf("round %2d%s %-12s ours %.3f s  peer %.3f s  ratio %.2f\n", r + 1, counted ? "          " : " (warm-up)",
                what, mine, theirs, mine > 0 && theirs > 0 ? theirs / mine : 0.0);
    if (!counted) continue;
    // Both times are added in the same step, which keeps the two lists aligned for ratio_median().
    turns.ours.push_back(mine);
    if (peer) turns.peer.push_back(theirs);
  }
  return turns;
}

#ifdef BRIMLET_BENCH_GMIME
GMimeMessage* gmime_parse(const std::string& raw) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  // The parser holds its own reference to the stream, so ours can go at once. The returned message
  // belongs to the caller, who must unref it, and may be null.
  g_object_unref(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  return msg;
}

// Called for the parts of a message; data points to the running total in gmime_decode(). The text
// comes back as a new string that has to be freed here.
void gmime_decode_part(GMimeObject*, GMimeObject* part, gpointer data) {
  if (GMIME_IS_TEXT_PART(part)) {
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    if (text) {
      *static_cast<std::size_t*>(data) += strlen(text);
      g_free(text);
    }
  }
}

std::size_t gmime_decode(GMimeMessage* msg) {
  std::size_t n = 0;
  g_mime_message_foreach(msg, gmime_decode_part, &n);
  if (const char* s = g_mime_message_get_subject(msg)) n += strlen(s);
  if (InternetAddressList* from = g_mime_message_get_from(msg)) {
    // The list belongs to the message and is not released, but the string is ours to free. It
    // includes the addresses, where decode_ours() adds names alone, so the totals of the two sides
    // need not match.
    char* f = internet_address_list_to_string(from, nullptr, FALSE);
    if (f) {
      n += strlen(f);
      g_free(f);
    }
  }
  return n;
}
#endif

// The ratio is passed in because it is the median of the rounds' ratios, which can differ from
// ours divided by peer.
void result(const char* what, double ours, double peer, double ratio, const char* unit) {
  std::printf("RESULT %s ours=%.1f peer=%.1f ratio=%.2f unit=%s\n", what, ours, peer, ratio, unit);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  // Text that isn't a number reads as 0 and is raised to 1, so at least one round is counted.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  std::size_t legacy_every = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20;
  std::vector<std::string> msgs = via_mbox(generate(count, 20240115, legacy_every));
  std::size_t total = 0, largest = 0;
  for (const auto& m : msgs) {
    total += m.size();
    largest = std::max(largest, m.size());
  }
  const double mb = static_cast<double>(total) / (1024.0 * 1024.0);
  std::printf("mbox: %zu messages, %.1f MB, largest message %zu bytes, unlabelled legacy body in 1 of %zu\n",
              msgs.size(), mb, largest, legacy_every);

  const MessageParser parser = MessageParser::default_();
  auto ours_parse = [&] {
    for (const auto& m : msgs) {
      auto parsed = parser.parse(m);
      g_sink = g_sink + parsed->parts.size();
    }
  };
  // Parses again before decoding, so its time includes the parse and is not the cost of decoding
  // alone.
  auto ours_decode = [&] {
    for (const auto& m : msgs) {
      auto parsed = parser.parse(m);
      g_sink = g_sink + decode_ours(*parsed);
    }
  };

  // Peak memory of one message: parse and decode each message alone and keep the largest growth.
  std::size_t peak_growth = 0, peak_message = 0;
  for (const auto& m : msgs) {
    std::size_t base = g_live.load();
    // Starting the peak at the current total means that what was already allocated, such as the
    // messages, doesn't count. If live is 5,000,000 and the peak reaches 5,300,000, the growth is
    // 300,000. The inner block frees the parsed message before the next one sets its base.
    g_peak.store(base);
    {
      auto parsed = parser.parse(m);
      g_sink = g_sink + decode_ours(*parsed);
    }
    std::size_t growth = g_peak.load() - base;
    // The largest growth need not come from the largest message, so the size of the message that
    // caused it is kept too.
    if (growth > peak_growth) {
      peak_growth = growth;
      peak_message = m.size();
    }
  }

  Turns parse, decode;
#ifdef BRIMLET_BENCH_GMIME
  g_mime_init();
  // Keep glibc's converter modules loaded for the whole run: otherwise every message in a legacy charset makes
  // GMime's iconv load and unload a shared object, which would measure the dynamic loader rather than GMime.
  std::vector<iconv_t> warm;
  for (const char* cs : {"EUC-KR", "CP949", "ISO-2022-JP", "SHIFT_JIS", "KOI8-R", "WINDOWS-1251", "ISO-8859-1",
                         "ISO-8859-15", "WINDOWS-1252"}) {
    iconv_t cd = iconv_open("UTF-8", cs);
    // A charset this iconv doesn't know is left out, so the later close loop sees valid handles.
    if (cd != (iconv_t)-1) warm.push_back(cd);
  }
  auto peer_parse = [&] {
    for (const auto& m : msgs) {
      GMimeMessage* msg = gmime_parse(m);
      if (msg) g_object_unref(msg);
    }
  };
  auto peer_decode = [&] {
    for (const auto& m : msgs) {
      GMimeMessage* msg = gmime_parse(m);
      if (msg) {
        g_sink = g_sink + gmime_decode(msg);
        g_object_unref(msg);
      }
    }
  };
  // Each mode runs all its rounds before the next begins, and each has its own warm-up.
  parse = take_turns("parse-only", rounds, ours_parse, &peer_parse);
  decode = take_turns("parse+decode", rounds, ours_decode, &peer_decode);
  g_mime_shutdown();
  // The converters are closed after the last timed pass; closing them sooner would let the modules
  // unload between messages.
  for (iconv_t cd : warm) iconv_close(cd);
#else
  std::printf("GMime 3 not found at build time (libgmime-3.0-dev): peer figures are 0\n");
  // This lambda is never called. It supplies a type for the null pointer, since take_turns() can't
  // work out its Peer parameter from a bare nullptr.
  auto none = [] {};
  parse = take_turns("parse-only", rounds, ours_parse, static_cast<decltype(none)*>(nullptr));
  decode = take_turns("parse+decode", rounds, ours_decode, static_cast<decltype(none)*>(nullptr));
#endif

  const double n = static_cast<double>(msgs.size());
  // A side without rounds has a median of 0 seconds, which gives a rate of 0 here and not a
  // division by zero.
  auto per_s = [](double amount, double seconds) { return seconds > 0 ? amount / seconds : 0.0; };
  std::printf("medians of %d rounds:\n", rounds);
  std::printf("ours  parse-only:   %9.0f msg/s %8.1f MB/s\n", per_s(n, parse.ours_median()),
              per_s(mb, parse.ours_median()));
  std::printf("ours  parse+decode: %9.0f msg/s %8.1f MB/s\n", per_s(n, decode.ours_median()),
              per_s(mb, decode.ours_median()));
  if (!parse.peer.empty()) {
    std::printf("gmime parse-only:   %9.0f msg/s %8.1f MB/s\n", per_s(n, parse.peer_median()),
                per_s(mb, parse.peer_median()));
    std::printf("gmime parse+decode: %9.0f msg/s %8.1f MB/s\n", per_s(n, decode.peer_median()),
                per_s(mb, decode.peer_median()));
  }
  // The factor compares the worst growth with the largest message of the set, not with the message
  // that caused it; that one's size is printed last.
  std::printf("peak memory of one parse: %zu bytes, %.2fx the largest message (%zu bytes; that parse's message: "
              "%zu bytes)\n",
              peak_growth, static_cast<double>(peak_growth) / static_cast<double>(largest), largest, peak_message);
  result("parse_msgs_per_s", per_s(n, parse.ours_median()), per_s(n, parse.peer_median()), parse.ratio_median(),
         "msg/s");
  result("parse_decode_msgs_per_s", per_s(n, decode.ours_median()), per_s(n, decode.peer_median()),
         decode.ratio_median(), "msg/s");
  // The ratio is the same as in the messages/s line: both sides parse the same bytes, so the
  // amount cancels and the times alone decide.
  result("parse_mb_per_s", per_s(mb, parse.ours_median()), per_s(mb, parse.peer_median()), parse.ratio_median(),
         "MB/s");
  result("parse_decode_mb_per_s", per_s(mb, decode.ours_median()), per_s(mb, decode.peer_median()),
         decode.ratio_median(), "MB/s");
  return 0;
}
