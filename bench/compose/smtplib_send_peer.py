"""The reference sender: Python's smtplib submitting a finished message over STARTTLS with AUTH, as our client does.
Usage: smtplib_send_peer.py HOST PORT CA_FILE USER PASSWORD. Prints "ready", then for every request line
"<message file> <from> <to>" reads the file (untimed) and times one whole submission (connect, EHLO, STARTTLS, AUTH,
MAIL, RCPT, DATA, QUIT), answering "1 <seconds>". Ends at end of input."""
import smtplib
import ssl
import sys
import time

host, port, ca, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
context = ssl.create_default_context(cafile=ca)
print('ready', flush=True)
for line in sys.stdin:
    path, sender, rcpt = line.split()
    with open(path, 'rb') as f:
        data = f.read()
    start = time.perf_counter()
    with smtplib.SMTP(host, port, local_hostname='localhost') as client:
        client.starttls(context=context)
        client.login(user, password)
        refused = client.sendmail(sender, [rcpt], data)
    elapsed = time.perf_counter() - start
    print(f'{0 if refused else 1} {elapsed:.6f}', flush=True)
