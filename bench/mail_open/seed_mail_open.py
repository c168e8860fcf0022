#!/usr/bin/python3
"""seed_mail_open.py MAILROOT USER COUNT
Writes COUNT messages into MAILROOT/USER/Maildir/cur (Maildir++, owned like MAILROOT) via tmp/ + rename. Sizes
spread evenly on a log scale from 2 KB to 2 MB; every fifth message carries a file attachment, every seventh an
HTML body with an inline cid image, the rest are plain text or HTML alternatives."""
import base64, email.utils, os, socket, sys, time

root, user, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
st = os.stat(root); uid, gid = st.st_uid, st.st_gid
md = os.path.join(root, user, 'Maildir')
for d in ('', 'cur', 'new', 'tmp'):
    p = os.path.join(md, d)
    os.makedirs(p, exist_ok=True); os.chown(p, uid, gid)
os.chown(os.path.join(root, user), uid, gid)

PNG = base64.b64decode('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==')


def b64_lines(data):
    text = base64.b64encode(data).decode()
    return '\r\n'.join(text[i:i + 76] for i in range(0, len(text), 76))


def filler(n, i):
    line = f'Line of message {i}: the quick brown fox jumps over the lazy dog again and again.'[:70] + '\r\n'
    return line * max(1, n // len(line))


host, pid = socket.gethostname().replace('/', '_').replace(':', '_'), os.getpid()
t0 = int(time.time()) - count
tmp, cur = os.path.join(md, 'tmp'), os.path.join(md, 'cur')
for i in range(count):
    ts = t0 + i
    size = int(2048 * (1024 ** (i / max(1, count - 1))))  # 2 KB .. 2 MB
    head = (f'From: Sender {i % 40} <sender{i % 40}@example.test>\r\nTo: {user}@example.test\r\n'
            f'Subject: Open bench {i}\r\nDate: {email.utils.formatdate(ts)}\r\n'
            f'Message-ID: <open-{i}-{ts}@example.test>\r\nMIME-Version: 1.0\r\n')
    if i % 7 == 0:
        html = f'<p>Picture {i}</p><img src="cid:pic{i}@bench">' + '<p>' + filler(size // 2, i) + '</p>'
        body = (head + 'Content-Type: multipart/related; boundary="rel"\r\n\r\n'
                '--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n' + html + '\r\n'
                f'--rel\r\nContent-Type: image/png\r\nContent-ID: <pic{i}@bench>\r\n'
                'Content-Disposition: inline; filename="pic.png"\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
                b64_lines(PNG + os.urandom(max(0, size // 3))) + '\r\n--rel--\r\n')
    elif i % 5 == 0:
        body = (head + 'Content-Type: multipart/mixed; boundary="mix"\r\n\r\n'
                '--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n' + filler(min(size // 4, 20000), i) +
                '--mix\r\nContent-Type: application/octet-stream\r\n'
                f'Content-Disposition: attachment; filename="data{i}.bin"\r\nContent-Transfer-Encoding: base64\r\n\r\n' +
                b64_lines(os.urandom(size * 3 // 4)) + '\r\n--mix--\r\n')
    elif i % 2 == 0:
        text = filler(size // 2, i)
        body = (head + 'Content-Type: multipart/alternative; boundary="alt"\r\n\r\n'
                '--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n' + text +
                '--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<div>' + text + '</div>\r\n--alt--\r\n')
    else:
        body = head + 'Content-Type: text/plain; charset=utf-8\r\n\r\n' + filler(size, i)
    data = body.encode()
    base = f'{ts}.M{i:06d}P{pid}.{host},S={len(data)},W={len(data)}'
    tp = os.path.join(tmp, base)
    with open(tp, 'wb') as f:
        f.write(data)
    os.chown(tp, uid, gid); os.utime(tp, (ts, ts))
    os.rename(tp, os.path.join(cur, base + ':2,'))
print(f'seeded {count} messages')
