#!/usr/bin/python3
"""demo-mailbox.py MAILDIR_HOME [--scale N]
Writes the demo's sample mailbox straight into a Dovecot Maildir++ (MAILDIR_HOME/Maildir, owned like MAILDIR_HOME),
through tmp/ and a rename, as a mail server delivers: INBOX and the folders "Projects" and "Newsletters".

The mail is generated here, the same on every run (a fixed random seed): conversations of several replies
(In-Reply-To and References), attachments (a PDF, a CSV, a zip), HTML with inline images (multipart/related with
cid: links), Korean and Japanese mail in UTF-8 and in their legacy charsets (EUC-KR, ISO-2022-JP, Shift_JIS),
Western and Cyrillic legacy charsets (windows-1252, ISO-8859-1, KOI8-R), and plain notices. Dates run back from
now, newest first, over about a year.

--scale N divides the counts by N (the demo's self-check seeds a tenth). Prints one line per folder.
Every message carrying the word "pelican" belongs to the conversation the demo searches for."""
import base64
import email.utils
import os
import random
import socket
import struct
import sys
import time
import zlib
from email.header import Header

FOLDERS = (("INBOX", 2400), ("Projects", 700), ("Newsletters", 500))

PEOPLE = [
    ("Mina Park", "mina.park@example.test"), ("Jun Seo", "jun.seo@example.test"),
    ("Haruto Sato", "haruto.sato@example.test"), ("Yui Tanaka", "yui.tanaka@example.test"),
    ("Claire Martin", "claire.martin@example.test"), ("Jonas Weber", "jonas.weber@example.test"),
    ("Olga Ivanova", "olga.ivanova@example.test"), ("Sam Lee", "sam.lee@example.test"),
    ("박서연", "seoyeon@example.test"), ("김민준", "minjun@example.test"), ("佐藤 花子", "hanako@example.test"),
]
ME = ("Alice", "alice@brimlet.test")

TOPICS = [
    "Budget review", "Release planning", "Office move", "Quarterly report", "Design feedback", "Hiring plan",
    "Customer visit", "Server maintenance", "Team offsite", "Contract renewal", "Security audit", "Roadmap draft",
]
SENTENCES = [
    "Could you take a look before Thursday?", "I attached the latest numbers.", "Let's discuss it in the meeting.",
    "Thanks for the quick turnaround.", "The figures for March look better than expected.",
    "Please keep this within the team for now.", "I moved the call to 3 pm.", "Any objections to the plan?",
    "We still need sign-off from finance.", "The draft is in the shared folder.",
]
KOREAN = [
    ("분기 보고서 검토 요청", "안녕하세요, 이번 분기 보고서를 첨부합니다. 목요일까지 검토 부탁드립니다."),
    ("회의 일정 변경 안내", "내일 회의는 오후 3시로 변경되었습니다. 참석 여부를 알려 주세요."),
    ("신규 프로젝트 착수", "다음 주 월요일부터 신규 프로젝트를 시작합니다. 자료는 공유 폴더에 있습니다."),
    ("점심 같이 하실래요?", "오늘 점심에 근처 식당에서 같이 식사하면 어떨까요?"),
]
JAPANESE = [
    ("会議の議事録", "お疲れ様です。本日の会議の議事録を送ります。ご確認ください。"),
    ("出張の予定について", "来週の大阪出張の予定を共有します。ホテルは予約済みです。"),
    ("見積書の送付", "ご依頼の見積書を添付いたします。よろしくお願いいたします。"),
]
WESTERN = [
    ("windows-1252", "Réunion de l’équipe", "Bonjour à tous, la réunion aura lieu jeudi à 14 h — café offert."),
    ("iso-8859-1", "Grüße aus München", "Hallo zusammen, anbei die Übersicht für die nächste Woche. Schöne Grüße."),
    ("koi8-r", "Отчёт за квартал", "Добрый день! Высылаю отчёт за квартал. С уважением, Ольга."),
]
NEWSLETTERS = [
    ("Weekly digest", "This week: faster search, calmer notifications and a new keyboard shortcut."),
    ("Product news", "Our spring update is out. Read about everything that changed."),
    ("Community roundup", "Meet-ups, talks and the best questions of the month."),
]


def png(width, height, rgb):
    """A small valid PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def pdf(title):
    text = f"BT /F1 18 Tf 72 720 Td ({title}) Tj ET".encode("latin-1", "replace")
    return (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
            b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>endobj\n"
            b"4 0 obj<</Length " + str(len(text)).encode() + b">>stream\n" + text + b"\nendstream endobj\n"
            b"trailer<</Root 1 0 R>>\n%%EOF\n")


def b64_lines(data):
    text = base64.b64encode(data).decode("ascii")
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76))


def encoded(text, charset="utf-8"):
    """A header text as RFC 2047 encoded words when it is not ASCII."""
    try:
        text.encode("ascii")
        return text
    except UnicodeEncodeError:
        return Header(text, charset).encode()


def address(name, mail):
    return f"{encoded(name)} <{mail}>"


def qp_free(text, charset):
    """A body in a legacy charset sent as 8bit (ISO-2022-JP is 7bit by itself)."""
    return text.replace("\n", "\r\n").encode(charset)


class Writer:
    def __init__(self, home):
        self.home = home
        st = os.stat(home)
        self.uid, self.gid = st.st_uid, st.st_gid
        self.host = socket.gethostname().replace("/", "_").replace(":", "_")
        self.sequence = 0

    def folder(self, name):
        path = os.path.join(self.home, "Maildir")
        if name != "INBOX":
            path = os.path.join(path, "." + name)
        for sub in ("", "cur", "new", "tmp"):
            os.makedirs(os.path.join(path, sub), exist_ok=True)
            os.chown(os.path.join(path, sub), self.uid, self.gid)
        if name != "INBOX":
            marker = os.path.join(path, "maildirfolder")
            if not os.path.exists(marker):
                open(marker, "w").close()
                os.chown(marker, self.uid, self.gid)
        return path

    def deliver(self, path, when, raw, seen):
        self.sequence += 1
        base = f"{when}.M{self.sequence:06d}P{os.getpid()}.{self.host},S={len(raw)},W={len(raw)}"
        tmp = os.path.join(path, "tmp", base)
        with open(tmp, "wb") as out:
            out.write(raw)
        os.chown(tmp, self.uid, self.gid)
        os.utime(tmp, (when, when))
        os.rename(tmp, os.path.join(path, "cur", base + (":2,S" if seen else ":2,")))


def headers(sender, to, subject, when, message_id, extra=(), subject_charset="utf-8"):
    lines = [f"From: {address(*sender)}", f"To: {address(*to)}", f"Subject: {encoded(subject, subject_charset)}",
             f"Date: {email.utils.formatdate(when, localtime=False)}", f"Message-ID: <{message_id}>",
             "MIME-Version: 1.0"]
    lines += list(extra)
    return "\r\n".join(lines) + "\r\n"


def plain(text, charset="utf-8"):
    body = text.replace("\n", "\r\n").encode(charset)
    encoding = "7bit" if charset in ("us-ascii", "iso-2022-jp") else "8bit"
    return (f"Content-Type: text/plain; charset={charset}\r\nContent-Transfer-Encoding: {encoding}\r\n\r\n").encode() + body


class Mailbox:
    def __init__(self, writer, rng, scale):
        self.writer = writer
        self.rng = rng
        self.scale = scale
        self.now = int(time.time())
        self.threads = 0

    def message_id(self, kind, n):
        return f"demo-{kind}-{n}@brimlet.test"

    def thread(self, path, n, when, topic, size):
        """A conversation: a first message and replies, each pointing at the ones before. The first conversation
        written (the newest of the INBOX) carries the search word."""
        people = self.rng.sample(PEOPLE[:8], 2)
        marker = " pelican" if n == 0 else ""
        ids = []
        for reply in range(size):
            sender = people[reply % 2] if reply % 3 != 2 else ME
            to = ME if sender != ME else people[0]
            message_id = self.message_id(f"thread{n}", reply)
            extra = []
            if ids:
                extra = [f"In-Reply-To: <{ids[-1]}>", "References: " + " ".join(f"<{i}>" for i in ids)]
            subject = ("Re: " if reply else "") + topic + (f" ({n})" if n else " — the pelican project")
            lines = [self.rng.choice(SENTENCES) for _ in range(3)]
            body = f"Hi,\n\n{' '.join(lines)}{marker}\n\n-- \n{sender[0]}\n"
            raw = headers(sender, to, subject, when + reply * 1800, message_id, extra).encode() + plain(body)
            self.writer.deliver(path, when + reply * 1800, raw, seen=reply < size - 1)
            ids.append(message_id)
        return size

    def with_attachments(self, path, n, when):
        boundary = f"demo-mixed-{n}"
        sender = self.rng.choice(PEOPLE)
        csv = "month,revenue,cost\n" + "".join(f"{m},{self.rng.randint(100, 999)},{self.rng.randint(50, 400)}\n"
                                                for m in ("Jan", "Feb", "Mar", "Apr"))
        zipped = zlib.compress(csv.encode() * 20)
        parts = [
            plain(f"Hello,\n\nThe files for item {n} are attached.\n"),
            (f"Content-Type: application/pdf; name=\"report-{n}.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
             f"Content-Disposition: attachment; filename=\"report-{n}.pdf\"\r\n\r\n").encode() +
            b64_lines(pdf(f"Report {n}")).encode(),
            (f"Content-Type: text/csv; charset=utf-8; name=\"figures-{n}.csv\"\r\nContent-Transfer-Encoding: base64\r\n"
             f"Content-Disposition: attachment; filename=\"figures-{n}.csv\"\r\n\r\n").encode() +
            b64_lines(csv.encode()).encode(),
        ]
        if n % 2 == 0:
            name = "분기 자료.zip"
            parts.append(("Content-Type: application/zip\r\nContent-Transfer-Encoding: base64\r\n"
                          "Content-Disposition: attachment; filename*=UTF-8''" +
                          "".join(c if c.isascii() and c.isalnum() or c in ".-_" else
                                  "".join(f"%{b:02X}" for b in c.encode()) for c in name) + "\r\n\r\n").encode() +
                         b64_lines(zipped).encode())
        body = b"".join(f"--{boundary}\r\n".encode() + p + b"\r\n" for p in parts) + f"--{boundary}--\r\n".encode()
        raw = headers(sender, ME, f"Files for item {n}", when, self.message_id("files", n),
                      [f"Content-Type: multipart/mixed; boundary=\"{boundary}\""]).encode() + b"\r\n" + body
        self.writer.deliver(path, when, raw, seen=n % 2 == 0)

    def with_inline_images(self, path, n, when):
        related, alternative = f"demo-related-{n}", f"demo-alt-{n}"
        colour = [(200, 60, 60), (60, 160, 90), (50, 90, 200)][n % 3]
        image = png(48, 24, colour)
        html = (f"<html><body><p>Our new logo, item {n}:</p><p><img src=\"cid:logo-{n}@brimlet.test\" "
                f"alt=\"logo\" width=\"48\" height=\"24\"></p><p>What do you think?</p></body></html>")
        raw = (headers(self.rng.choice(PEOPLE), ME, f"Logo proposal {n}", when, self.message_id("inline", n),
                       [f"Content-Type: multipart/related; boundary=\"{related}\"; type=\"multipart/alternative\""]) +
               f"\r\n--{related}\r\nContent-Type: multipart/alternative; boundary=\"{alternative}\"\r\n\r\n"
               f"--{alternative}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nOur new logo, item {n}. "
               f"What do you think?\r\n"
               f"--{alternative}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{html}\r\n"
               f"--{alternative}--\r\n"
               f"--{related}\r\nContent-Type: image/png; name=\"logo-{n}.png\"\r\nContent-Transfer-Encoding: base64\r\n"
               f"Content-ID: <logo-{n}@brimlet.test>\r\nContent-Disposition: inline; filename=\"logo-{n}.png\"\r\n\r\n"
               f"{b64_lines(image)}\r\n--{related}--\r\n").encode()
        self.writer.deliver(path, when, raw, seen=False)

    def korean(self, path, n, when):
        subject, text = KOREAN[n % len(KOREAN)]
        sender = PEOPLE[8 + n % 2]
        # Half in UTF-8, half in the legacy EUC-KR charset many Korean servers still send.
        charset = "utf-8" if n % 2 == 0 else "euc-kr"
        raw = headers(sender, ME, f"{subject} #{n}", when, self.message_id("ko", n), subject_charset=charset).encode()
        raw += plain(text + f"\n\n{sender[0]} 드림\n", charset)
        self.writer.deliver(path, when, raw, seen=n % 3 == 0)

    def japanese(self, path, n, when):
        subject, text = JAPANESE[n % len(JAPANESE)]
        charset = ("utf-8", "iso-2022-jp", "shift_jis")[n % 3]
        raw = headers(PEOPLE[10], ME, f"{subject} {n}", when, self.message_id("ja", n), subject_charset=charset).encode()
        raw += plain(text + "\n\n佐藤\n", charset)
        self.writer.deliver(path, when, raw, seen=n % 2 == 1)

    def western(self, path, n, when):
        charset, subject, text = WESTERN[n % len(WESTERN)]
        sender = PEOPLE[4 + n % 3]
        raw = headers(sender, ME, f"{subject} {n}", when, self.message_id("legacy", n), subject_charset=charset).encode()
        raw += plain(text + "\n", charset)
        self.writer.deliver(path, when, raw, seen=True)

    def notice(self, path, n, when):
        raw = headers(("Build Robot", "robot@example.test"), ME, f"Nightly build {n} passed", when,
                      self.message_id("notice", n)).encode()
        raw += plain(f"Build {n} finished in {self.rng.randint(3, 40)} minutes. All tests passed.\n", "us-ascii")
        self.writer.deliver(path, when, raw, seen=True)

    def newsletter(self, path, n, when):
        title, text = NEWSLETTERS[n % len(NEWSLETTERS)]
        alternative = f"demo-news-{n}"
        raw = (headers(("Brimlet News", "news@example.test"), ME, f"{title} #{n}", when, self.message_id("news", n),
                       [f"Content-Type: multipart/alternative; boundary=\"{alternative}\"",
                        "List-Unsubscribe: <mailto:unsubscribe@example.test>"]) +
               f"\r\n--{alternative}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{text}\r\n"
               f"--{alternative}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<h1>{title}</h1><p>{text}</p>\r\n"
               f"--{alternative}--\r\n").encode()
        self.writer.deliver(path, when, raw, seen=n % 4 != 0)

    def fill(self, name, count):
        """`count` messages, newest about a minute ago, spread back over a year."""
        path = self.writer.folder(name)
        count = max(20, count // self.scale)
        step = max(60, 365 * 86400 // count)
        kinds = ([self.newsletter] * 6 + [self.with_inline_images, self.notice]) if name == "Newsletters" else \
                [self.with_attachments, self.with_inline_images, self.korean, self.japanese, self.western,
                 self.notice, self.notice]
        written, n = 0, 0
        while written < count:
            when = self.now - 60 - written * step
            if name != "Newsletters" and n % 3 == 0:
                # The conversation with the search word is the newest one of the INBOX.
                size = min(count - written, 2 + n % 5)
                written += self.thread(path, self.threads, when - size * 1800, self.rng.choice(TOPICS), size)
                self.threads += 1
            else:
                kinds[n % len(kinds)](path, n, when)
                written += 1
            n += 1
        return written


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    home = sys.argv[1]
    scale = int(sys.argv[sys.argv.index("--scale") + 1]) if "--scale" in sys.argv else 1
    mailbox = Mailbox(Writer(home), random.Random(43), max(1, scale))
    for name, count in FOLDERS:
        print(f"{name}: {mailbox.fill(name, count)} messages")


if __name__ == "__main__":
    main()
