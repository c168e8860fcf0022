#!/usr/bin/python3
"""imaplib_open_peer.py HOST PORT CA USER PASS
The bare exchange of a first open: one implicit-TLS connection, one SELECT INBOX, then UID FETCH BODY.PEEK[] of
every message, one command per message. For every line "run" on standard input it fetches them all and answers
"<messages> <seconds>". Prints "ready" once selected."""
import imaplib, ssl, sys, time

host, port, ca, user, password = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6]
imap = imaplib.IMAP4_SSL(host, port, ssl_context=ssl.create_default_context(cafile=ca))
imap.login(user, password)
imap.select('INBOX')
status, data = imap.uid('SEARCH', 'ALL')
uids = data[0].split()
print('ready', flush=True)
for line in sys.stdin:
    if line.strip() != 'run':
        break
    start = time.perf_counter()
    fetched = 0
    for uid in uids:
        status, data = imap.uid('FETCH', uid, 'BODY.PEEK[]')
        if status != 'OK':
            sys.exit(f'fetch failed: {status} {data!r}')
        fetched += sum(1 for piece in data if isinstance(piece, tuple))
    print(fetched, f'{time.perf_counter() - start:.6f}', flush=True)
imap.logout()
