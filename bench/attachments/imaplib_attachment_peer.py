#!/usr/bin/python3
"""imaplib_attachment_peer.py HOST PORT CA USER PASS OUT MIB
Seeds INBOX with one message carrying a random attachment of MIB mebibytes (its bytes also written to OUT), then,
on one implicit-TLS connection with INBOX selected, answers every line "run" on standard input by fetching that
message with UID FETCH BODY.PEEK[]: one line "<messages> <seconds>". Prints "ready" once seeded and selected."""
import imaplib, os, ssl, sys, time
from email.message import EmailMessage
from email import policy

host, port, ca, user, password, out, mib = sys.argv[1], int(sys.argv[2]), *sys.argv[3:7], int(sys.argv[7])
data = os.urandom(mib * 1024 * 1024)
with open(out, 'wb') as f:
    f.write(data)
msg = EmailMessage(policy=policy.SMTP)
msg['From'] = 'Sender <s@example.test>'
msg['To'] = f'{user}@example.test'
msg['Subject'] = 'One big attachment'
msg['Message-ID'] = '<big-attachment@example.test>'
msg['Date'] = 'Tue, 1 Dec 2026 10:00:00 +0000'
msg.set_content('See the attached file.')
msg.add_attachment(data, maintype='application', subtype='octet-stream', filename='big.bin')

imap = imaplib.IMAP4_SSL(host, port, ssl_context=ssl.create_default_context(cafile=ca))
imap.login(user, password)
status, _ = imap.append('INBOX', None, None, msg.as_bytes(policy=policy.SMTP))
if status != 'OK':
    sys.exit('append failed')
imap.select('INBOX')
status, found = imap.uid('SEARCH', 'ALL')
uid = found[0].split()[-1]
print('ready', flush=True)
for line in sys.stdin:
    if line.strip() != 'run':
        break
    start = time.perf_counter()
    status, fetched = imap.uid('FETCH', uid, 'BODY.PEEK[]')
    elapsed = time.perf_counter() - start
    if status != 'OK':
        sys.exit(f'fetch failed: {status}')
    print(sum(1 for piece in fetched if isinstance(piece, tuple)), f'{elapsed:.6f}', flush=True)
imap.logout()
