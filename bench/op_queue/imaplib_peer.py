#!/usr/bin/python3
"""imaplib_peer.py HOST PORT CA USER PASS
The reference client: one implicit-TLS connection. For every line on standard input
  "store FOLDER ITEM..."  selects FOLDER, lists its UIDs, then times UID STORE ITEM over ranges of 500 UIDs;
  "move FROM TO"          selects FROM, lists its UIDs, then times UID MOVE to TO over sets of 80 UIDs;
and answers one line "<messages> <seconds>". Prints "ready" once logged in; ends at end of input."""
import imaplib, ssl, sys, time

host, port, ca, user, password = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6]
context = ssl.create_default_context(cafile=ca)
imap = imaplib.IMAP4_SSL(host, port, ssl_context=context)
imap.login(user, password)
print('ready', flush=True)


def uid_sets(uids, size):
    for i in range(0, len(uids), size):
        chunk, parts, start = uids[i:i + size], [], None
        for j, uid in enumerate(chunk):
            if start is None:
                start = uid
            if j + 1 == len(chunk) or chunk[j + 1] != uid + 1:
                parts.append(str(start) if start == uid else f'{start}:{uid}')
                start = None
        yield ','.join(parts)


def folder_uids(folder):
    status, _ = imap.select(folder)
    if status != 'OK':
        sys.exit(f'select {folder} failed')
    status, data = imap.uid('SEARCH', None, 'ALL')
    if status != 'OK':
        sys.exit('search failed')
    return sorted(int(u) for u in data[0].split())


for line in sys.stdin:
    words = line.split()
    if not words:
        break
    if words[0] == 'store':
        uids = folder_uids(words[1])
        start = time.perf_counter()
        for s in uid_sets(uids, 500):
            status, data = imap.uid('STORE', s, *words[2:])
            if status != 'OK':
                sys.exit(f'store failed: {data!r}')
    elif words[0] == 'move':
        uids = folder_uids(words[1])
        start = time.perf_counter()
        for s in uid_sets(uids, 80):
            status, data = imap.uid('MOVE', s, words[2])
            if status != 'OK':
                sys.exit(f'move failed: {data!r}')
    else:
        break
    print(len(uids), f'{time.perf_counter() - start:.6f}', flush=True)
imap.logout()
