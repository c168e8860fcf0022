#!/usr/bin/python3
"""imaplib_search_peer.py HOST PORT CA USER PASS ITEMS CONNECTIONS
The reference client of a server search: CONNECTIONS implicit-TLS sessions, logged in before any clock starts. For
every line on standard input
  "search WORD FOLDER:UID,UID... FOLDER:..."  hands the folders out to the sessions in turn; each session, one
      folder after the other, times SELECT (with CONDSTORE where the server offers it, as ours asks), UID SEARCH
      CHARSET UTF-8 for WORD in Subject, From, To, Cc and Bcc, and UID FETCH ITEMS of the folder's listed UIDs in
      chunks of 50;
and answers one line "<messages fetched> <seconds from the first SELECT to the last answer>". Prints "ready" once
every session is logged in; ends at end of input."""
import imaplib, re, ssl, sys, threading, time

host, port, ca, user, password, items = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6], sys.argv[6]
connections = int(sys.argv[7])
context = ssl.create_default_context(cafile=ca)
sessions = []
for _ in range(connections):
    imap = imaplib.IMAP4_SSL(host, port, ssl_context=context)
    imap.login(user, password)
    sessions.append(imap)
CONDSTORE = b'CONDSTORE' in sessions[0].capability()[1][-1].upper().split()
print('ready', flush=True)

FIRST = re.compile(rb'\d+ \(')


def ok(status, data, what):
    if status != 'OK':
        raise RuntimeError(f'{what} failed: {data!r}')
    return data


def select(imap, folder):
    quoted = '"' + folder.replace('\\', '\\\\').replace('"', '\\"') + '"'
    if not CONDSTORE:
        return ok(*imap.select(quoted), 'select')
    imap.untagged_responses = {}
    data = ok(*imap._simple_command('SELECT', quoted, '(CONDSTORE)'), 'select')
    imap.state = 'SELECTED'
    return data


def one_folder(imap, word, folder, uids):
    select(imap, folder)
    quoted = '"' + word + '"'
    ok(*imap.uid('SEARCH', 'CHARSET', 'UTF-8', 'OR', 'OR', 'OR', 'OR', 'SUBJECT', quoted, 'FROM', quoted, 'TO',
                 quoted, 'CC', quoted, 'BCC', quoted), 'search')
    fetched = 0
    for i in range(0, len(uids), 50):
        data = ok(*imap.uid('FETCH', ','.join(uids[i:i + 50]), items), 'fetch')
        fetched += sum(1 for piece in data if isinstance(piece, tuple) and FIRST.match(piece[0]))
    return fetched


def search(word, pairs):
    work = [[] for _ in sessions]
    for n, pair in enumerate(pairs):
        folder, _, listed = pair.rpartition(':')
        work[n % len(sessions)].append((folder, [u for u in listed.split(',') if u]))
    counts = [0] * len(sessions)
    failures = []

    def run(k):
        try:
            for folder, uids in work[k]:
                counts[k] += one_folder(sessions[k], word, folder, uids)
        except Exception as e:  # reported on the answer line's stream
            failures.append(str(e))

    start = time.perf_counter()
    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(sessions))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - start
    if failures:
        sys.exit(failures[0])
    return sum(counts), seconds


for line in sys.stdin:
    words = line.split()
    if len(words) < 2 or words[0] != 'search':
        break
    count, seconds = search(words[1], words[2:])
    print(count, f'{seconds:.6f}', flush=True)
for imap in sessions:
    imap.logout()
