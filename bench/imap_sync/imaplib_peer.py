#!/usr/bin/python3
"""imaplib_peer.py HOST PORT CA USER PASS ITEMS
The reference client: one implicit-TLS connection. For every line on standard input
  "chunks FOLDER ABOVE"  selects FOLDER (untimed), then times UID SEARCH ALL (ABOVE 0) or UID SEARCH UID ABOVE+1:*
                         and UID FETCH ITEMS of the found UIDs in ascending chunks of 500, each set written out UID
                         by UID;
  "warm FOLDER:LOWER..." times, folder by folder, SELECT FOLDER and UID SEARCH UID LOWER:*; the SELECT asks for
                         CONDSTORE when the server offers it, as the synchroniser's does (for Dovecot that SELECT
                         costs several times a plain one);
and answers one line "<messages or folders> <seconds>". Prints "ready" once logged in; ends at end of input."""
import imaplib, re, ssl, sys, time

host, port, ca, user, password, items = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6], sys.argv[6]
context = ssl.create_default_context(cafile=ca)
imap = imaplib.IMAP4_SSL(host, port, ssl_context=context)
imap.login(user, password)
# What the server offers once logged in, asked as the synchroniser asks it.
CONDSTORE = b'CONDSTORE' in imap.capability()[1][-1].upper().split()
print('ready', flush=True)


FIRST = re.compile(rb'\d+ \(')


def ok(status, data, what):
    if status != 'OK':
        sys.exit(f'{what} failed: {data!r}')
    return data


def chunks(folder, above):
    ok(*imap.select(folder), 'select')
    start = time.perf_counter()
    criteria = ('ALL',) if above == 0 else ('UID', f'{above + 1}:*')
    data = ok(*imap.uid('SEARCH', *criteria), 'search')
    uids = sorted(u for u in (int(x) for x in data[0].split()) if u > above)
    fetched = 0
    for i in range(0, len(uids), 500):
        data = ok(*imap.uid('FETCH', ','.join(map(str, uids[i:i + 500])), items), 'fetch')
        # A message of several literals comes as several tuples; only its first starts with "<seq> (".
        fetched += sum(1 for piece in data if isinstance(piece, tuple) and FIRST.match(piece[0]))
    return fetched, time.perf_counter() - start


def select_as_synchroniser(folder):
    if not CONDSTORE:
        return ok(*imap.select(folder), 'select')
    imap.untagged_responses = {}
    data = ok(*imap._simple_command('SELECT', folder, '(CONDSTORE)'), 'select')
    imap.state = 'SELECTED'
    return data


def warm(pairs):
    start = time.perf_counter()
    for pair in pairs:
        folder, lower = pair.rsplit(':', 1)
        select_as_synchroniser(folder)
        ok(*imap.uid('SEARCH', 'UID', f'{lower}:*'), 'search')
    return len(pairs), time.perf_counter() - start


for line in sys.stdin:
    words = line.split()
    if not words:
        break
    if words[0] == 'chunks':
        count, seconds = chunks(words[1], int(words[2]))
    elif words[0] == 'warm':
        count, seconds = warm(words[1:])
    else:
        break
    print(count, f'{seconds:.6f}', flush=True)
imap.logout()
