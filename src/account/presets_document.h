#pragma once
// The embedded presets document: rows in match order (the first matching row wins).
#include <string_view>

namespace brimlet::account::providers {

inline constexpr std::string_view kPresetsDocument = R"json([
  {"id": "kakao", "domain": "kakao.com", "imap": {"host": "imap.kakao.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.kakao.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "gmail", "domain": "gmail.com", "imap": {"host": "imap.gmail.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.gmail.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "googlemail", "domain": "googlemail.com", "imap": {"host": "imap.googlemail.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.googlemail.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "android", "domain": "android.com", "imap": {"host": "imap.gmail.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.gmail.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "fennick", "domain": "fennick.com", "imap": {"host": "imap.fennick.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.fennick.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "aim", "domain": "aim.com", "imap": {"host": "imap.aol.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.aol.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "aol", "domain": "aol.com", "imap": {"host": "imap.aol.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.aol.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "apple", "domain": "apple.com", "imap": {"host": "imap.mail.me.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.me.com", "port": 587, "security": "starttls"}, "username_style": "email"},
  {"id": "dotmac", "domain": "mac.com", "imap": {"host": "imap.mail.me.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.me.com", "port": 587, "security": "starttls"}, "username_style": "email"},
  {"id": "mobileme", "domain": "me.com", "imap": {"host": "imap.mail.me.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.me.com", "port": 587, "security": "starttls"}, "username_style": "email"},
  {"id": "icloud", "domain": "icloud.com", "imap": {"host": "imap.mail.me.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.me.com", "port": 587, "security": "starttls"}, "username_style": "email"},
  {"id": "yahoo", "domain": "yahoo.com", "imap": {"host": "imap.mail.yahoo.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "yahoo.de", "domain": "yahoo.de", "imap": {"host": "imap.mail.yahoo.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "ymail", "domain": "ymail.com", "imap": {"host": "imap.mail.yahoo.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "rocketmail", "domain": "rocketmail.com", "imap": {"host": "imap.mail.yahoo.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "btinternet", "domain": "btinternet.com", "imap": {"host": "mail.btinternet.com", "port": 993, "security": "tls"}, "smtp": {"host": "mail.btinternet.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "btopenworld", "domain": "btopenworld.com", "imap": {"host": "mail.btinternet.com", "port": 993, "security": "tls"}, "smtp": {"host": "mail.btinternet.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "talk21", "domain": "talk21.com", "imap": {"host": "mail.btinternet.com", "port": 993, "security": "tls"}, "smtp": {"host": "mail.btinternet.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "comcast", "domain": "comcast.net", "imap": {"host": "imap.comcast.net", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.comcast.net", "port": 587, "security": "starttls"}, "username_style": "email"},
  {"id": "aol-uk", "domain": "aol.co.uk", "imap": {"host": "imap.aol.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.aol.com", "port": 465, "security": "tls"}, "username_style": "localpart"},
  {"id": "laposte", "domain": "laposte.net", "imap": {"host": "imap.laposte.net", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.laposte.net", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "gmx.net", "domain": "gmx.net", "imap": {"host": "imap.gmx.net", "port": 993, "security": "tls"}, "smtp": {"host": "mail.gmx.net", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "web.de", "domain": "web.de", "imap": {"host": "imap.web.de", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.web.de", "port": 587, "security": "starttls"}, "username_style": "localpart"},
  {"id": "wirtualna", "domain": "wp.pl", "imap": {"host": "imap.wp.pl", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.wp.pl", "port": 465, "security": "tls"}, "username_style": "localpart"},
  {"id": "mail.ru", "domain": "mail.ru", "imap": {"host": "imap.mail.ru", "port": 143, "security": "starttls"}, "smtp": {"host": "smtp.mail.ru", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "daum", "domain": "daum.net", "imap": {"host": "imap.daum.net", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.daum.net", "port": 465, "security": "tls"}, "username_style": "localpart"},
  {"id": "daum", "domain": "hanmail.net", "imap": {"host": "imap.daum.net", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.daum.net", "port": 465, "security": "tls"}, "username_style": "localpart"},
  {"id": "naver", "domain": "naver.com", "imap": {"host": "imap.naver.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.naver.com", "port": 587, "security": "starttls"}, "username_style": "localpart"},
  {"id": "paran", "domain": "paran.com", "imap": {"host": "imap.paran.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.paran.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "fastmail", "domain": "fastmail.com", "imap": {"host": "imap.fastmail.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.fastmail.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "yahoo-y7", "domain": "y7mail.com", "imap": {"host": "imap.mail.yahoo.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "kimo", "domain": "kimo.com", "imap": {"host": "imap.mail.yahoo.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "yahoo-jp-ybb", "domain": "ybb.ne.jp", "imap": {"host": "imap.mail.yahoo.co.jp", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.co.jp", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "yahoo-jp", "domain": "yahoo.co.jp", "imap": {"host": "imap.mail.yahoo.co.jp", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.co.jp", "port": 465, "security": "tls"}, "username_style": "localpart"},
  {"id": "yahoo-com-XX", "domain": "yahoo.com.??", "imap": {"host": "imap.mail.yahoo.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "yahoo-co-XX", "domain": "yahoo.co.??", "imap": {"host": "imap.mail.yahoo.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.com", "port": 465, "security": "tls"}, "username_style": "email"},
  {"id": "yahoo-XX", "domain": "yahoo.??", "imap": {"host": "imap.mail.yahoo.com", "port": 993, "security": "tls"}, "smtp": {"host": "smtp.mail.yahoo.com", "port": 465, "security": "tls"}, "username_style": "email"}
]
)json";

}  // namespace brimlet::account::providers
