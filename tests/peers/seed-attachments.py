#!/usr/bin/python3
"""seed-attachments.py HOST PORT USER PASS FOLDER OUTDIR
Appends one message whose attachments carry hostile and awkward names (path steps, a device name, an option,
right-to-left and zero-width marks, control characters, none at all, two of the same name, a Korean RFC 2231
name), a 20 MiB file and an attached message. OUTDIR/manifest.json lists the attachments in MIME order with
each one's exact bytes in OUTDIR/<n>.bin, so a test can compare what it downloads. Plain port, no TLS."""
import json, os, random, socket, sys
from email.message import EmailMessage
from email import policy

host, port, user, pw, folder, out = sys.argv[1], int(sys.argv[2]), *sys.argv[3:7]
os.makedirs(out, exist_ok=True)
rng = random.Random(29)

def blob(n):
    return bytes(rng.getrandbits(8) for _ in range(n)) if n < 1 << 16 else os.urandom(n)

files = [
    ('../../x.sh', b'#!/bin/sh\necho owned\n'),
    ('a/b', b'slash in the name'),
    ('CON', b'a device name elsewhere'),
    ('-rf', b'reads as an option'),
    ('invoice\u202efdp.exe', b'right-to-left override'),
    ('zero\u200bwidth.txt', b'zero width space'),
    ('bell\x07tab\tname.txt', b'control characters'),
    (None, b'no name at all'),
    ('report.pdf', b'%PDF first report'),
    ('report.pdf', b'%PDF second report'),
    ('\ubd84\uae30 \ubcf4\uace0\uc11c.pdf', b'%PDF korean'),
    ('big.bin', blob(20 * 1024 * 1024)),
]
msg = EmailMessage(policy=policy.SMTP)
msg['From'] = 'Sender <s@example.test>'
msg['To'] = f'{user}@localhost'
msg['Subject'] = 'Hostile attachment names'
msg['Message-ID'] = f'<files-{os.getpid()}@example.test>'
msg['Date'] = 'Tue, 1 Dec 2026 10:00:00 +0000'
msg.set_content('See the attached files.')
manifest = []
for name, data in files:
    if name is None:
        msg.add_attachment(data, maintype='application', subtype='octet-stream')
        # add_attachment always writes a disposition; keep it without a file name.
    else:
        msg.add_attachment(data, maintype='application', subtype='octet-stream', filename=name)
    manifest.append(name)
inner = EmailMessage(policy=policy.SMTP)
inner['From'] = 'Inner <i@example.test>'
inner['Subject'] = 'Forwarded'
inner.set_content('Inner body.')
msg.add_attachment(inner, filename='forwarded.eml')
manifest.append('forwarded.eml')
files.append(('forwarded.eml', inner.as_bytes(policy=policy.SMTP)))

raw = msg.as_bytes(policy=policy.SMTP)
entries = []
for i, (name, data) in enumerate(files, start=1):
    path = os.path.join(out, f'{i}.bin')
    with open(path, 'wb') as f:
        f.write(data)
    entries.append({'name': name, 'file': path})
with open(os.path.join(out, 'manifest.json'), 'w') as f:
    json.dump(entries, f)

s = socket.create_connection((host, port)); r = s.makefile('rb')
def cmd(tag, line, must=True):
    s.sendall(line)
    while True:
        got = r.readline()
        if not got:
            sys.exit('FAIL connection closed')
        if got.startswith(tag.encode() + b' '):
            if must and b' OK ' not in got:
                sys.exit(f'FAIL {got!r}')
            return got
r.readline()
cmd('l', f'l LOGIN "{user}" "{pw}"\r\n'.encode())
if folder.upper() != 'INBOX':
    cmd('c', f'c CREATE "{folder}"\r\n'.encode(), must=False)
cmd('a', f'a APPEND "{folder}" {{{len(raw)}+}}\r\n'.encode() + raw + b'\r\n')
cmd('z', b'z LOGOUT\r\n')
print(f'appended {len(raw)} bytes with {len(entries)} attachments')
