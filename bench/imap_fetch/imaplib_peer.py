#!/usr/bin/python3
"""imaplib_peer.py HOST PORT CA USER PASS ITEMS
The reference client: one implicit-TLS connection, SELECT INBOX, then for every line "fetch" on standard input the
same UID FETCH 1:* as ours, answering with one line "<messages> <seconds>". Prints "ready" once selected; ends at
end of input."""
import imaplib, ssl, sys, time

host, port, ca, user, password, items = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6], sys.argv[6]
context = ssl.create_default_context(cafile=ca)
imap = imaplib.IMAP4_SSL(host, port, ssl_context=context)
imap.login(user, password)
imap.select('INBOX')
print('ready', flush=True)
for line in sys.stdin:
    if line.strip() != 'fetch':
        break
    start = time.perf_counter()
    status, data = imap.uid('FETCH', '1:*', items)
    elapsed = time.perf_counter() - start
    if status != 'OK':
        sys.exit(f'fetch failed: {status} {data!r}')
    # Each message comes as a tuple (prefix with its literal, literal bytes) and a closing piece.
    messages = sum(1 for piece in data if isinstance(piece, tuple))
    print(messages, f'{elapsed:.6f}', flush=True)
imap.logout()
