#pragma once
// Wakes tasks that wait for an account's folder rows: the catalogue synchronisation rings it after each write of
// the server folders. A new account's IDLE task starts at once, while the first folder listing is still on its
// way; without its INBOX row the task cannot begin, so it waits here instead of failing and backing off.
#include "rt/notify.h"

namespace brimlet::sync::catalogue {

// One process-wide bell for every account: a waiter takes a ticket, checks its own rows, and waits with the
// ticket, so a write between the check and the wait is never missed.
rt::Notify& written();

// Rung after the catalogue rows of an account were written.
void ring_written();

}  // namespace brimlet::sync::catalogue
