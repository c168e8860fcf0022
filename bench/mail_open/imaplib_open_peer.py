#!/usr/bin/python3
"""imaplib_open_peer.py HOST PORT CA USER PASS
The bare exchange of a first open: one implicit-TLS connection, one SELECT INBOX, then UID FETCH BODY.PEEK[] of
every message, one command per message. For every line "run" on standard input it fetches them all and answers
"<messages> <seconds>". For "run-checked" it makes, before each fetch, the two exchanges a first open of ours makes
on its pooled session (the liveness NOOP, then SELECT INBOX): what the same server costs for that exchange alone.
Prints "ready" once selected."""
import imaplib, ssl, sys, time

host, port, ca, user, password = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6]
imap = imaplib.IMAP4_SSL(host, port, ssl_context=ssl.create_default_context(cafile=ca))
imap.login(user, password)
imap.select('INBOX')
status, data = imap.uid('SEARCH', 'ALL')
uids = data[0].split()
print('ready', flush=True)
for line in sys.stdin:
    mode = line.strip()
    if mode not in ('run', 'run-checked'):
        break
    start = time.perf_counter()
    fetched = 0
    for uid in uids:
        if mode == 'run-checked':
            if imap.noop()[0] != 'OK' or imap.select('INBOX')[0] != 'OK':
                sys.exit('NOOP or SELECT failed')
        status, data = imap.uid('FETCH', uid, 'BODY.PEEK[]')
        if status != 'OK':
            sys.exit(f'fetch failed: {status} {data!r}')
        fetched += sum(1 for piece in data if isinstance(piece, tuple))
    print(fetched, f'{time.perf_counter() - start:.6f}', flush=True)
imap.logout()
