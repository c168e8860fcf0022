// The running program's pushes of events, to-dos and cards under the server's faults, other clients' edits and
// kills, each run healed and checked against the server's copies (fault_run.h): a fixed set of seeds of the random
// schedule, and the cases that once lost an edit or wrote over another client's as fixed schedules. A failing run
// prints its seed; BRIMLET_PUSH_FAULT_SEED=<n> runs that seed alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "integration/push_faults/fault_run.h"
#include "support/peers.h"

namespace brimlet::testing::push_faults {
namespace {

using Op = Step::Op;

// Seeds CI runs: each is one sign-in, a schedule of 24 steps with its kills, and the healing (some ten seconds).
// 20, 35, 62, 70 and 73 once wrote over another client's copy with the edit a move carried, under the ETag the move
// answered; 33 lost a delete after a move whose answer was lost (the MOVE sent again met 404); 66 sent a card edited
// during its create as a create again after a kill.
// 8 left a to-do made here listed clean under our ETag when another client's newer copy could not be read; 105 left
// an event clean under the ETag its push was answered with, another client having written after it, once a pull
// during the push had stored the collection's version; 469 sent an edit of a text the server's copy had won over,
// moved before it was read, under the moved copy's ETag; 907 deleted another client's newer copy of a to-do unread,
// the row's edit being unsent when the user deleted it; 529 and 654 brought a deleted to-do back as a conflict with
// our own edit whose answer never came, the delete's 412 taken for another client's copy without reading it.
// 109 listed a card edit queued behind an unanswered push of the card as unsent with no push state.
// 409 sent a card's delete again for ever after another client's edit made it meet 412. 717 answered a delete OK
// after a move whose answer was a 500, another client's newer copy living on where the move took it. 221 lists a
// deleted event again, the server's doing: it carried out a killed run's create after the delete. 669 sent card edits
// saved during the card's create as creates once the first of them had met another client's edit. 1553 kept an
// event's edits unsent as if the event were gone after a move answered with a 500 had landed, another client's
// unreadable copy living on where the move took it, and never said that copy had won. 1605 left a card clean under
// the ETag its held answer brought, another client having written after it, once a pull during the push had stored
// the book's version; it also sends a to-do's edit again after a restart, the server having answered it 204 to the
// killed program, and tells a failure for now when the read after that 412 is cut: the answer never reached it. 3317
// (on a loaded machine)
// lost two card edits: a pull that read the server before an edit's answer wrote its older copy over the card the
// answer had just left clean, and the next edit's 412 took our own write for another client's. 2388 lost a to-do a
// move answered with a 500 had carried off unseen (the next pass dropped its row as stale, another client's copy of
// it unreadable where it went), then answered the user's delete of the row that was gone with OK, nothing sent; and
// (about one sanitizer run in three) lost the edit made right after that move when the pass placing the to-do's rows
// where it went and the edit's push following it there both took them, the later clearing the earlier's as stale.
const std::vector<std::uint64_t> kCiSeeds = {1,   2,   3,   4,   5,   6,   7,   8,   9,    10,   11,   12,  13,
                                             14,  20,  33,  35,  62,  66,  70,  73,  105,  109,  221,  409, 469,
                                             529, 654, 669, 717, 907, 1553, 1605, 2388, 3317};
// Seeds that meet a fault of the program still open, run by hand (--gtest_also_run_disabled_tests): none today.
const std::vector<std::uint64_t> kOpenSeeds = {};
constexpr int kSteps = 24;

std::string report(const RunResult& r, std::uint64_t seed, const std::vector<Step>& steps) {
  std::string out = "seed " + std::to_string(seed) + " (BRIMLET_PUSH_FAULT_SEED=" + std::to_string(seed) +
                    " replays it)\nschedule:\n" + describe(steps) + "violations:\n";
  for (const auto& v : r.violations) out += "  " + v + "\n";
  return out + "trace:\n" + r.trace;
}

using Reached = std::function<std::string(const RunResult&)>;

// `reached`: what the case is about, or why the run never got there ("" when it did).
void expect_sound(const std::vector<Step>& steps, std::uint64_t seed, const Reached& reached = {}) {
  auto peers = mail_peers();
  if (!peers) GTEST_SKIP() << "needs the mail_peers fixture";
  std::printf("push fault run, seed %llu\n", static_cast<unsigned long long>(seed));
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  const RunResult r = run_schedule(*peers, seed, steps);
  ASSERT_TRUE(r.setup_error.empty()) << r.setup_error << "\n" << r.trace;
  EXPECT_TRUE(r.violations.empty()) << report(r, seed, steps);
  // BRIMLET_PUSH_FAULT_TRACE=1 prints a sound run's trace too, with the requests the server saw.
  if (const char* wanted = std::getenv("BRIMLET_PUSH_FAULT_TRACE"); wanted != nullptr && *wanted == '1') {
    std::string requests;
    for (const auto& q : r.requests)
      requests += "  " + std::to_string(q.started).substr(0, 7) + " " + q.method + " " + q.path + " If-Match " +
                  (q.if_match.empty() ? "-" : q.if_match) + " -> " + std::to_string(q.status) +
                  (q.titles.empty() ? "" : " \"" + q.titles.front() + "\"") + "\n";
    std::printf("%s\nrequests:\n%s", report(r, seed, steps).c_str(), requests.c_str());
  }
  if (reached) {
    const std::string missed = reached(r);
    EXPECT_TRUE(missed.empty()) << "the schedule never reached what it is for: " << missed << "\n" << report(r, seed, steps);
  }
  ::testing::Test::RecordProperty("edits", r.edits);
  ::testing::Test::RecordProperty("kills", r.kills);
}

// A case is named by its seed ("Seeds/RandomSchedule.<name>/20" runs seed 20), so a failing seed's case is the one
// to run again.
const auto kSeedName = [](const ::testing::TestParamInfo<std::uint64_t>& info) { return std::to_string(info.param); };

// A seed given to replay runs once: in its own case where the list holds it, else in the list's first.
bool replays_elsewhere(const std::vector<std::uint64_t>& listed, std::uint64_t param,
                       const std::vector<std::uint64_t>& replayed) {
  if (replayed.empty()) return false;
  const bool listed_seed = std::find(listed.begin(), listed.end(), replayed.front()) != listed.end();
  return param != (listed_seed ? replayed.front() : listed.front());
}

class RandomSchedule : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomSchedule, EveryAcknowledgedEditIsOnTheServerOrLostToAnotherClientWithTheUserTold) {
  const auto replayed = seeds_from_environment({});
  if (replays_elsewhere(kCiSeeds, GetParam(), replayed)) GTEST_SKIP() << "replaying seed " << replayed.front();
  const std::uint64_t seed = replayed.empty() ? GetParam() : replayed.front();
  SCOPED_TRACE("seed " + std::to_string(seed));
  expect_sound(schedule_for(seed, kSteps), seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSchedule, ::testing::ValuesIn(kCiSeeds), kSeedName);
INSTANTIATE_TEST_SUITE_P(DISABLED_OpenSeeds, RandomSchedule, ::testing::ValuesIn(kOpenSeeds), kSeedName);

// Seeds of the widened schedule (fault_schedule.h) CI runs, chosen among those the program holds today so that
// each class is met: MOVEs answered 200 (2025, 2044) and 207 (2007, 2044, 2067, 2166), other clients' restores
// (2015, 2029, 2072, 2166) and deletes (2007, 2029, 2067, 2072), series with exceptions and splits (2015, 2025, 2067),
// a home that refuses queries (2007, 2025, 2029), cut HEADs (2067, 2072), texts the server rewrites (2007, 2044,
// 2166). 30077 listed an event twice, its edit held as refused at the old place after another client had moved and
// changed it; 30237 told a delete's give-way to another client's copy where an unsettled move of ours took the item.
// 52141 and 52321 left an edit of an item another client had deleted untold when its re-push, after a failure for
// now, met the deletion; 52411 sent an edit that had followed its item to where another client moved it only with
// the next pass, two minutes on; 53312 took an update's failure told after the user's delete had landed for the
// delete's (a fault of the checker); 54234 took an edit sent after the user's move, carried out only after the
// program was killed, for a copy the server brought back (a fault of the checker); 55005 judged a series' lost edit,
// told as a conflict, by a later occurrence's edit, which no telling named; 55130 took a create the server carried
// out after the program's death and after a move of ours whose answer was cut for a second copy of the program's
// (faults of the checker); 55248 the same as 55005 over another client's restore, which bears no mark of theirs;
// 56147 took such a brought-back copy, deleted and restored there by another client, for a second copy of ours;
// 56402 listed a to-do twice: its edit, refused as gone after another client's delete, stayed at the old place once
// that client had restored it there and moved it to the other calendar; 57288 created again a series the user had
// deleted, from an occurrence's edit held over another client's copy that could not be read, which the delete left
// behind; 57401 took an edit that had landed, then replaced by another client's move of an older copy over it, for
// an edit lost (a fault of the checker); 56027 (once, under load) told a delete's give-way to our own copy where
// another client had moved the event: the restart's re-push had taken the rows there while the delete waited its
// turn, and the delete looked from the place they had left; 56353 (now and then) lost an event's edit after a restart,
// another client having moved the event away: the restart's pull dropped the clean row between the edit's read of it
// and its write, and the write, by calendar and UID, stored the edit in a new row that no push sent; 58292 deleted
// another client's edit unread: written at the source between the look before a move and the MOVE, which carried it
// along and answered its ETag, it was taken for the copy the rows stood on; 58400 took a to-do's conflict, told over
// the copy the server brought back (a killed create carried out after the user's move) that another client then
// moved over the item unedited, for a conflict over a text of ours (a fault of the checker); 58456 took an event's
// earlier edit told as failed for now (its resend's 412 read cut short), heard a few milliseconds after the next
// edit, queued behind it, had landed, for a failure told over that landed edit (a fault of the checker, which polled
// the events and judged them as of when it heard them); 59705 left a card listed clean that another client had
// deleted while the answer to the user's edit of it was held: the pass meanwhile kept the row its listing no longer
// named and stored the book's version over it, so no later pass listed the book again.
// The widened schedule's third stream (fault_schedule.h) added its classes to these seeds' runs, and six of them
// found faults that were open then: 30077 and 52411 lost an edit silently after a kill during the pull that follows
// its conflict (the conflict told only after that pull); 52141, 55005 and 56402 sent an edit again at every pass after
// its 412 and 404 while a calendar refused the UID search (55005 over another client's copy of the item in the other
// calendar, which the edit must never follow); 53312 never listed a copy the server brought back once the calendar's
// version, a hash of the text written last, came back to the one stored before the program's own delete. 71004 sent
// a delete again at every pass after its 404, the item copied by another client into the calendar that refused the
// UID search.
// The fourth stream (invitations the user answers, imports of one resource holding two events) found these: 52411
// told a conflict for an imported event's edit sent beside its sibling's under the same version, which met that
// write of ours; 80052 and 80080 lost the edit made after an answer that had gone onto another client's newer copy
// (sent under the version the answer replaced, it met the answer as another client's copy); 80097 told a conflict
// for a card's edit over our own earlier text answered without an ETag, which a refusal for good in between had
// stopped counting as ours. 52141 took an edit refused for good and told for a lost one, and 80019 an edit that
// followed another client's copy in the other calendar, the first copy deleted (what their move looks like), for a
// lost one (faults of the checker). 91067 deleted another client's copy of a series in place of the user's, the
// user's move having put the series beside it in one calendar under the same UID: each pass moved the row from one
// member to the other. 91376 took the DELETE that took back a move's copy for the user's later delete, and 91431 a
// create sent again to an address our own delete had emptied for the create of an item with a server copy (faults
// of the checker). 91244 lost an event's edit made while an older edit's push waited its turn: that
// push, refused as gone (another client had moved the event to a copy the program listed), marked the newer edit
// refused too, which then gave way to that copy unsent and untold; 91031 took a split's write of the series, made
// after an edit of it was refused for good (413), for that edit sent again, and 91433 a to-do's create refused for
// good (403) and told for an acknowledged create lost (faults of the checker).
// 90022 told a conflict for the edit made after an answer that had gone onto our own edit answered without an ETag,
// the answer's new version never taken by the rows; 90155, 91233 and 91493 told a failure for an edit (a series', a
// to-do's, a card's) that had landed answered without an ETag, once the send that would learn its version met 412
// and a cut read; 91101 told a refusal for good (415) of the transport's resend of an edit whose first send, answered
// 500, had landed.
// Of the shared resources: 90359 told a conflict for the edit made right after a move of one event
// out of a resource another event shares (the move wrote the source beside that event's write, under the same
// version, and the copy it put was not taken as ours); 91127 told a conflict for the delete of one event of such a
// resource another client had copied elsewhere and deleted (its rewrite met 412 where nothing was left); 91229 lost
// the other event's edit and the delete after a write of the resource answered without an ETag (that write's text,
// kept for the one UID, was not taken as ours for the other); 91398 and 91406 wrote over another client's edit once a
// HEAD after our write answered without an ETag named their version.
// 80001 and 91393 listed an event twice, its edit refused for good (403) left where it was after another client's
// move, the moved copy listed where it went beside it. 91253 sent an edit refused for good (413) again inside the
// writes of the other event of its resource, which carried the row's text for it, not the server's part.
// 91473 told a conflict for the edit made after an answer laid on another client's newer copy, the rows held off that
// copy by an edit refused for good (403) before the answer; 91160 lost a to-do's edit made after its earlier one was
// held over a copy it could not read: the pass that read the copy again gave the row to another client's copy under
// that edit's push, whose conflict then went untold.
// 92440 told an invitation's answer failed once another client had moved the item: its 412 met nothing at the old
// address, and the answer never followed it where it went. 93023 refused the delete of one event of an imported
// resource, and brought the event back, because another client had edited the other event there.
// 93198 took another client's import of a to-do, moved from the other calendar into the one holding the to-do beside
// it, for the to-do's own copy, which held the user's edit (a fault of the checker).
// 93080 told a conflict for a card's edit that had landed: answered without an ETag, the program was killed while it
// read its version back, and the restart's send to learn it met 412 over our own text, whose read, held back by
// server errors, found another client's change made since.
// 94111 and 94114 left an edit of one event of an imported resource untold once it gave way: held out of date after
// its 412's read was cut, it was judged another client's in the pull after the other event's conflict, which told
// nothing of it.
// 94186 took the failure told for an imported event's edit whose push stopped at the read of its resource (another
// event there holding an unsent edit, every read answered 503) for one told for the earlier edit that had landed,
// and 94200 an answer repeating the PARTSTAT the edit before it had already carried, refused for good (403), for an
// answer that landed (faults of the checker).
// 94046 took the user's delete, done at the old address after another client had moved the event away, for a lost
// delete while the moved copy, which that client had left unreadable, stayed unlisted (a fault of the checker).
// 94213 deleted the other event of an imported resource another client had moved: the edit that followed the
// resource there took only its own event's rows along, and its write carried that event alone. 94126 took the
// refusal (413) of a write of an imported resource for one event, carrying the other event's part as another client
// had left it, for a refusal of that other event's edit, landed and answered before; 94192 looked for an occurrence's
// edit refused for good (415) in the series' master row, not in the occurrence's own (faults of the checker).
// 93112 did as 93023 to that delete made after an unsent edit of the event, whose row kept no text of the version the
// edit was made on, and told conflicts for edits of events there that other clients had changed only beside them.
// 95163 answered the delete of one event of an imported resource OK with the event left on the server, after edits
// of both events there and another client's edit of the other (sound since the rows keep the text an edit was made on).
// 96154 wrote the older text of one event of an imported resource over another client's edit of it: an edit of the
// other event had gone onto their copy, and the next, under the version that left, carried the first's rows' text.
// 96202 listed a to-do twice, its edit refused as gone after another client's move into the calendar that refused the
// UID search, beside the moved copy the program already listed there.
// 96248 deleted the other event of an imported resource another client had deleted and put back under the same
// ETag: the delete of an event told gone went under the version its rows stood on, whose other event a pass had dropped.
// 96350 and 96456 told a conflict for the edit of one event of an imported resource whose part the server held as
// we wrote it, another client's edit having left the other event unreadable, and once the edit went onto that copy the
// next one carried the other event's older row over their edit; 96357 judged a conflict told for the edit of a copy of
// the item in its own calendar by another copy of it elsewhere (a fault of the checker).
// Under load, 93112 also put back the other event of an imported resource its delete had taken out (the copy a 412
// read before that delete, stored after it; then a pass's listing read before it, stored after), and 80019 took the
// refusal (413) of an occurrence's edit for the split made after it, which keeps the series' title (a fault of the
// checker).
// 98144 took a series' edit told lost to another client's undo for an untold loss once that client undid again and an
// occurrence's edit carried their copy, and 98278 judged an invitation's title by an answer refused after the told
// conflict, which sets no title (faults of the checker).
// 97056 judged the conflict told for an event's later edit, held out of date after the 412 over our own unanswered
// text whose read failed, by that text, not by another client's change of it the read found once it worked (a fault
// of the checker).
// 98221 and 98362 took the failure told for an imported event's edit (98362: its delete) whose push stopped at a read
// of its resource cut off after a 200 for one told for the earlier edit that had landed (a fault of the checker).
// 98460 took an imported event's edit told gone, the event then put back by another client with an older text and
// carried as they left it by a write of the other event, for a lost edit (a fault of the checker).
// 99375 took a write of ours of the other event of an imported resource, carrying another client's unreadable edit of
// the event as they left it but further down the text, for a text of ours, and so the conflict told for the event's
// edit for one told over our own text (a fault of the checker).
// 99363 lost an event's edit unsaid: held out of date after its 412's read failed, the send before the user's move
// met 404 and gave way to the moved copy a pass listed elsewhere, and the move's flush told no refusal after a
// failure for now.
// 99021 took the user's delete of a card, sent under the ETag of our own create after another client had edited the
// card and undone that edit (the server's ETag a hash of the text, so the very text and ETag of ours came back), for
// a delete of their edit unread (a fault of the checker).
// 99281 took an imported event's edit told gone, heard just after the other event's write of the resource another
// client had deleted (carrying nothing of it) went out, for a lost edit (a fault of the checker).
// 99208 told a conflict for an imported event's edit over the move's rewrite of its resource, which held that event
// as its rows did: after its edit went onto another client's copy, the other event's write under the version it left
// never moved its rows on, and the rewrite holding it alone then looked like another client's.
// 96232 left a series in both calendars, the user's edit written to the copy another client did not move: a pass had
// listed the moved copy of its create (answered 500, sent again) before the user's move met it, and the move gave way.
// 99176 and 99402 listed another client's older copy of an item in place of the item, moved beside it into that
// calendar by that client (99402: by a move of ours whose answer a kill cut off) after the user's edit.
// 100242 told a conflict for an invitation's edit over the user's answer, told failed (500, then 403 for its resend)
// though it had landed: the answer kept no text of its own to know it by.
// 100079 told an event's edit refused for good (403) though the server held it: carried out under a 500, the
// transport's send again was refused, and the one read of the copy after it broke off.
// 101361 told a conflict for an imported event's edit whose PUT met 412 while another client had moved the resource
// away and back: the copy read then stood at the very version the PUT was sent under.
// 101112 looked for an occurrence's edit refused for good (403) in the series' master row once a pull had stored the
// master under the server's href while the occurrence's row kept the whole URL (a fault of the checker).
// 101092 listed another client's copy of a series in place of the series moved beside it by a move of ours: the
// split's write of the series' own resource, its answer lost to a kill, had that resource read again beside the copy,
// and the copy took the row.
// 101093 and 101151 took an event's create, held while the program was killed and carried out at work after the user
// had moved the event home, for a copy only the server's once the user moved the event back there and the move,
// finding its own text in place, deleted the copy at home: no copy of the item left (a fault of the checker).
// 101193 told a card's edit failed (412) that had landed, answered 204 with no ETag: the restart's send to learn its
// version met 412 over another client's change made since that the program could not read.
// 102508 listed a to-do under the ETag of the resource another client's move had replaced with the to-do's own late
// create: the calendar it went to was skipped, its version (a hash of the text written last) the one stored before.
// 102400 told an invitation's edit failed (404) that had landed, answered 204 with no ETag: another client moved it
// while the reads of its version were refused, a pass listed the moved copy, and the send to learn the version met 404
// and gave way to that copy, which held the edit.
// 102160 took a conflict told for a split, made after another client's change of the series and read once the copy
// read again, for one over their change of the split, whose copy kept the title the split keeps (a fault of the
// checker).
// 102465 listed another client's copy of an imported resource of two events in place of the first event, moved
// beside it by the user before a pass read the copy: the copy's other event made it no second copy, and it took the row.
// 102479 listed an event clean whose copy it could not read: the user's delete, sent where another client had moved
// the event, met 412 over that client's unreadable edit, and the event came back as a conflict the server had won.
// 102348 took the user's delete of an imported event, done after another client had deleted the resource, for a lost
// delete once that client restored the resource and a write of ours of the other event carried it as they left it (a
// fault of the checker).
// 101017 told an event's resend refused for good (415) though the server held it: the text had landed unversioned
// before a kill, and each read of the copy after the refusal was answered 503.
// 103160 told a conflict for an imported event's edit whose 412 met another client's change of the other event only:
// the edit's earlier text had landed answered while the user edited again, and the rows forgot it as the newer
// edit's base (then again when the other event's write moved them on), so our own part looked like another client's.
// 103144 dropped an imported event another client had moved whole into the other calendar: the user's move of it,
// left unsettled, was taken as landed at its own address because a pull there had listed the event on the moved
// resource, and the row placed at that address went as stale.
// 104441 took a series' occurrence edit, undone by another client after it landed and the series then moved and
// edited over their copy, for an edit our own write lost (a fault of the checker).
// 104430 told the series' next edit lost to a conflict over our own text: a pass wrote the series' rows again at the
// version an occurrence's write, waiting to be sent again after a 503, went over, and those rows kept that version
// once the write landed, so the next edit went out under it and met 412.
// 104495 dropped an imported event another client had moved whole into the other calendar and left unreadable there:
// a pass ran while the user's edit of the other event, sent to the old address, waited for its answer, and the row of
// the event that edit would have taken along went as stale.
// 105582 put a to-do on the server twice: its create, carried out while its answer never came, moved by another client
// into a calendar refusing the UID search, was sent again as a create at the empty old address after the restart.
// Under load, 2015 and 100242 took the new series of a split told lost (its write of the series met 412 over another
// client's edit), dropped unsent with it, for a create lost untold: the user's later edit of that series, refused as
// not found, counted as a change making it the user's own (a fault of the checker).
// 105029 left a split's new series pending for ever beside the split told lost: its cut met 412 over another client's
// copy of the series that could not be read, and was told, while the new series waited for the cut to land.
// 106022 answered an occurrence's edit OK that never reached the server: the edit, cut off by a kill, followed the
// series another client had moved, a pass laid the moved copy's text over the clean master, and the master's text
// went out in the edit's place.
// 106507 deleted another client's unreadable copy of a to-do unread: the to-do's create was answered with no ETag and
// no read learnt one, and the user's delete went out with no If-Match.
// 107186 told an event's edit failed (404) that had landed, answered 500: another client moved it into a calendar
// refusing the UID search, a pass listed the moved copy there, and the resend met 412 then 404 and gave way to it.
// 106311 sent again after a restart an event's edit refused for good (403), and it landed, listed clean, untold: the
// program was killed while the reads of the copy after the refusal met 503, before anything kept the refusal.
// 107271 took the new series of two splits of a series another client had moved into a calendar refusing the UID
// search for creates lost untold: the second split's write met the series gone (404) and was told, the first split's
// cut unanswered before it, and both new series went with it (a fault of the checker).
// 109422 listed another client's older copy of an event for good in place of the event itself, moved beside that copy
// into a calendar refusing the UID search: the user's next edit met 404 there, its rows gave way to the copy, and
// nothing was left to know the moved event by.
// 109224 told a card's conflict over another client's change that kept the user's edit: the edit had landed answered
// 500, each resend's read of the copy was cut, and the pull that read their copy took it for one that lost the edit.
// 110455 listed another client's copy of an event in place of the event itself after the user moved it beside that
// copy: a pass ran while the MOVE's answer was held, dropped the event's rows from the source for stale, and the
// answer then found nothing to carry over.
// 111173 judged a to-do's edit by the copy another client had moved to the other calendar, where it left a second
// copy behind: the program lists each, and the user's edit of the one left behind had landed on it (a fault of the
// checker).
// 113308 listed an invitation clean with the user's last edit that the server never took: an earlier edit had landed
// without its answer, and the user's answer to it met 412 over that text of ours, was laid on the server's copy, and
// the rows claimed the version it made while still holding the newer edit.
// 114071 left on the server an event the user deleted: its move had landed unanswered before a kill, and a pass placed
// its rows at the move's target while the delete, sent to the old address, was on its way; the delete's 404 there
// was then taken as done.
// 114324 and 115463 split a series whose cut met 412 over another client's copy that cannot be read: the split was
// told lost, its new series dropped with the user's edit of it made before the telling; and 115173 split a series
// whose rows held an earlier title than the user's last edit (another client's copy had won): the split keeps the
// title its rows hold. All three are judged so now.
// 115185 left an edit refused for good where the item had been, beside the copy another client's move put in the
// calendar that refuses the UID search: that calendar was listed after the look for the item had found nothing.
// 116090 left the edit of an event of a shared resource marked on its way after the read of the resource failed,
// every pass holding off until the mark's window ran out.
// 116488 listed another client's copy of an item in place of the item's own resource in the same calendar: the user's
// edit landed with its answer lost while another client moved the item beside that copy, and the edit, meeting 412
// then 404 where the item had been (the UID search refused where it went), gave way to the copy.
// 118371 told a conflict over a card's text of ours and lost the user's newer edit: the restart's resend of a landed
// edit was refused for good and its read refused, and the hold of the card out of date took the newer edit, made
// meanwhile and already marked by its own push, for the one sent.
// 120314 and 120321 told a failure (404) for an edit the server held: another client moved the item into a calendar
// refusing the UID search after the edit landed, and the push that met it gone took that calendar's rows, listed
// before the move, for the search's answer.
// 121123 wrote over another client's change of an item of a shared resource unread: the resend of the other item's
// edit carried that item's part as the server held it and was judged landed over the very copy it was built from,
// and the item's unsent edit was moved onto that copy's version as if its part were the edit's base.
// 122027 told a refusal for good (403) for an edit the server held: the edit of an item of a shared resource had
// landed answered 500, another client then changed the other item, and the copy read after the refusal was judged
// whole rather than on the item's own part.
// 121310 told a conflict over an answer of ours (a pass stored the answer's first write, whose connection dropped,
// while the answer was sent again over it), and in some runs listed an event clean with the user's edit under the
// ETag of another client's copy: the user deleted the event while its edit was on its way, the edit followed the
// event another client had moved and put an older text back into, and the deleted rows took that copy's ETag; the
// delete, sent under the version it was made on, gave way there.
// 124098 listed an event under the ETag our write left after another client deleted it and put the same text back
// between two passes, on a server whose collection version hashes the text written last: the version the program
// stored came back, and no pass could tell (a fault of the checker).
// 127387 listed an imported event twice after another client restored it in two places: the user's move of it out of
// the imported resource failed and took back its copy at the target, and the other client then put back both what the
// program had deleted there and the whole resource it had deleted itself. The second copy is theirs (a fault of the
// checker, which excused only a copy put where the item had never been).
// 129492 left an edit unsent for two minutes after another client moved its event: the pass's write, held by the
// server, met 412 then 404 and followed the event to its new place, but the edits queued behind it were sent to the
// old address, each counted a failure, and the tries the old place had counted held the rows back off there.
// 131124 listed an event clean at an address the server no longer held: the user's move of it (another client's
// unreadable text by then) was carried out but answered 207, and another client copied it back into the calendar it
// left; that copy, unreadable too, named its UID there, so no pass looked where the move had gone.
// 133390 judged a card's last edit lost while its push was about to go: the edit before it had been refused for good
// over another client's copy the program could not read yet, and the run took the row's refusal for the end of the
// pushes while that push was between two tries of its read and the last edit waited behind it (a fault of the
// checker, whose healing now waits for the program to fall silent).
// 135148 judged a delete lost that took the user's copy: another client had copied a series to the other calendar
// and deleted it where it was, the user's edit followed it there, they restored it at the old place and the user
// deleted the copy the edit had gone to; their restore, listed, is an item of theirs (a fault of the checker, which
// excused only a copy stored after the delete).
// 133196 stored an item twice: its create was stored and answered 500, another client moved it, and the transport's
// resend (after a look at the address that only made the window small) put it back where it had been.
// 137321 lost a delete of an event of an imported resource: the user had deleted the other event there, whose write
// the server held past a kill, and this delete, sent over the version before, met 412 over our own edit of that other
// event; judged as a whole text it passed for another client's change, and the event was brought back.
// 137463 lost a delete the same way over our own rewrite of the resource (a move of the other event out of it), and
// then judged a delete lost that another client's change had rightly refused: their edit of the other event dropped
// a line of theirs from this event's part, and our rewrite carried that part on (a fault of the checker, which took a
// part without their mark, under an ETag of ours, for ours).
// 141319 told a conflict for an edit of an event of an imported resource that the server held: the edit was stored and
// answered 500, another client left the other event unreadable, and the transport's resend met 412 over a copy whose
// part of the event was the edit itself. 141300 told one over our own move of the other event out of the resource,
// the copy left holding that one event, no longer cut into parts, judged whole. 141279 told one from the pull's read
// of a copy held out of date: its part of the event was our earlier text whose answer was lost, beside another
// client's change of the other event, and the copy was compared whole with our texts.
// 143188 stored an event twice: the user's move of it out of an imported resource had its copy at the target stored
// and answered 500, gave up, and another client moved the whole resource there.
const std::vector<std::uint64_t> kWidenedCiSeeds = {1,     3,     6,     2007,  2015,  2025,  2029,  2044,  2067,  2072,
                                                    2166,  30077, 30237, 52141, 52321, 52411, 53312, 54234, 55005, 55130,
                                                    55248, 56147, 56402, 57288, 57401, 56027, 56353, 58292, 58400, 58456,
                                                    59705, 71004, 80019, 80052, 80080, 80097, 91067, 91376, 91431, 91031,
                                                    91244, 91433, 90022, 90155, 91101, 91233, 91493, 90359, 91127, 91229,
                                                    91398, 91406, 80001, 91393, 91253, 91473, 91160, 92440, 93198,
                                                    93080, 93023,
                                                    94111, 94114, 94186, 94200, 94046, 94213, 94126, 94192, 93112,
                                                    95163,
                                                    96154, 96202, 96248,
                                                    96350, 96456, 96357,
                                                    98144, 98278, 97056, 98221, 98362, 98460,
                                                    99375, 99363,
                                                    99021, 99281, 99208, 96232, 99176, 99402,
                                                    100242, 100079, 101361, 101112, 101092,
                                                    101093, 101151, 101193,
                                                    102508, 102400, 102160, 102465,
                                                    102479, 102348, 101017,
                                                    103160, 103144,
                                                    104441, 104430, 104495,
                                                    105029, 105582,
                                                    106022, 106507,
                                                    107186, 106311, 107271,
                                                    109422, 109224, 110455, 111173, 113308, 114071,
                                                    114324, 115463, 115173, 115185, 116090, 116488,
                                                    118371, 120314, 120321, 121123, 122027, 121310, 124098, 127387, 129492,
                                                    131124, 133390, 135148, 133196, 137321, 137463, 141319, 141300,
                                                    141279, 143188};

// Widened seeds that meet a fault still open, run by hand (--gtest_also_run_disabled_tests): none today.
const std::vector<std::uint64_t> kWidenedOpenSeeds = {};

class WidenedSchedule : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(WidenedSchedule, HoldsTheInvariantsUnderOtherClientsAndServersToo) {
  const auto replayed = seeds_from_environment({});
  if (replays_elsewhere(kWidenedCiSeeds, GetParam(), replayed)) GTEST_SKIP() << "replaying seed " << replayed.front();
  const std::uint64_t seed = replayed.empty() ? GetParam() : replayed.front();
  SCOPED_TRACE("widened seed " + std::to_string(seed));
  expect_sound(widened_schedule_for(seed, kSteps), seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, WidenedSchedule, ::testing::ValuesIn(kWidenedCiSeeds), kSeedName);
INSTANTIATE_TEST_SUITE_P(DISABLED_OpenSeeds, WidenedSchedule, ::testing::ValuesIn(kWidenedOpenSeeds), kSeedName);

struct FixedCase {
  const char* name;
  std::vector<Step> steps;
  bool open = false;  // still failing on the push path: left out of CI (run through a DISABLED_ set of cases(true))
  Reached reached{};
};

// `n` copies the server brought back after the user's deletes, each listed again.
Reached brought_back(int n) {
  return [n](const RunResult& r) -> std::string {
    if (r.brought_back.held == n && r.brought_back.listed == n) return "";
    return std::to_string(r.brought_back.held) + " copies brought back, " + std::to_string(r.brought_back.listed) +
           " listed clean, of the " + std::to_string(n) + " the schedule makes";
  };
}

bool is_calendar_resource(const DavRequest& r) { return r.path.starts_with("/dav/home/user/") && r.path.ends_with(".ics"); }

// The first `reads` GETs of calendar resources each came right after a PUT of that resource met 412, and the last of
// them was answered `last_status`.
Reached reads_after_a_412(int reads, int last_status) {
  return [=](const RunResult& r) -> std::string {
    int seen = 0;
    for (std::size_t i = 0; i < r.requests.size() && seen < reads; ++i) {
      const DavRequest& get = r.requests[i];
      if (get.method != "GET" || !is_calendar_resource(get)) continue;
      ++seen;
      const DavRequest* before = nullptr;
      for (std::size_t j = i; j-- > 0;)
        if (r.requests[j].path == get.path && r.requests[j].method != "GET" && r.requests[j].method != "HEAD") {
          before = &r.requests[j];
          break;
        }
      if (before == nullptr || before->method != "PUT" || before->status != 412)
        return "GET " + std::to_string(seen) + " of " + get.path + " followed no 412 (" +
               (before ? before->method + " answered " + std::to_string(before->status) : std::string("nothing")) + ")";
      if (seen == reads && get.status != last_status)
        return "GET " + std::to_string(seen) + " was answered " + std::to_string(get.status);
    }
    return seen < reads ? "only " + std::to_string(seen) + " reads of a resource" : "";
  };
}

// A later PUT met 412 while the server still held each of `titles` (the write that stored it the last there).
Reached met_412_over(std::vector<std::string> titles) {
  return [titles](const RunResult& r) -> std::string {
    for (const auto& title : titles) {
      const auto& writes = r.history.value("writes", nlohmann::json::array());
      bool met = false;
      for (std::size_t i = 0; i < writes.size() && !met; ++i) {
        const auto& w = writes[i];
        if (!w["data"].is_string()) continue;
        const auto all = titles_of(w["data"].get<std::string>(), ItemKind::event);
        if (std::find(all.begin(), all.end(), title) == all.end()) continue;
        const std::string at = w.value("collection", "") + "/" + w.value("resource", "");
        double replaced = 1e18;
        for (std::size_t j = i + 1; j < writes.size(); ++j)
          if (writes[j].value("collection", "") + "/" + writes[j].value("resource", "") == at) {
            replaced = writes[j].value("at", 0.0);
            break;
          }
        for (const auto& q : r.requests)
          met = met || (q.method == "PUT" && q.status == 412 && q.path.ends_with(at.substr(at.find('/'))) &&
                        q.started > w.value("at", 0.0) && q.started < replaced);
      }
      if (!met) return "no PUT met 412 over \"" + title + "\"";
    }
    return "";
  };
}

Reached all_of(std::vector<Reached> all) {
  return [all](const RunResult& r) -> std::string {
    for (const auto& one : all)
      if (auto missed = one(r); !missed.empty()) return missed;
    return "";
  };
}

// Each of `titles` landed on the server by a PUT of ours that was never answered.
Reached cut_after_landing(std::vector<std::string> titles) {
  return [titles](const RunResult& r) -> std::string {
    for (const auto& title : titles) {
      bool landed = false, unanswered = false;
      for (const auto& w : r.history.value("writes", nlohmann::json::array()))
        if (w.value("who", "") == "client" && w.value("op", "") == "put" && w["data"].is_string()) {
          const auto all = titles_of(w["data"].get<std::string>(), ItemKind::event);
          landed = landed || std::find(all.begin(), all.end(), title) != all.end();
        }
      for (const auto& q : r.requests)
        if (q.method == "PUT" && q.status == 0 && std::find(q.titles.begin(), q.titles.end(), title) != q.titles.end())
          unanswered = true;
      if (!landed || !unanswered)
        return "\"" + title + "\" " + (landed ? "landed, but every PUT of it was answered" : "never landed");
    }
    return "";
  };
}

// A PUT of the item (of `kind`) `title` names met 412 while the server held that text of ours, and another client
// changed the item before any read of it was answered.
Reached changed_before_its_412_was_read(std::string title, ItemKind kind) {
  return [title, kind](const RunResult& r) -> std::string {
    const auto& writes = r.history.value("writes", nlohmann::json::array());
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
      const auto& w = writes[i];
      if (w.value("who", "") != "client" || !w["data"].is_string() ||
          (w.value("collection", "") == "book") != (kind == ItemKind::card))
        continue;
      const auto all = titles_of(w["data"].get<std::string>(), kind);
      if (std::find(all.begin(), all.end(), title) == all.end() || writes[i + 1].value("who", "") != "other") continue;
      const std::string path = "/" + w.value("resource", "");
      const double landed = w.value("at", 0.0), changed = writes[i + 1].value("at", 0.0);
      for (const auto& q : r.requests) {
        if (q.method != "PUT" || q.status != 412 || !q.path.ends_with(path) || q.ended < landed || q.ended > changed)
          continue;
        const bool read = std::any_of(r.requests.begin(), r.requests.end(), [&](const DavRequest& g) {
          return g.method == "GET" && g.status == 200 && g.path.ends_with(path) && g.started > q.ended &&
                 g.started < changed;
        });
        if (!read) return "";
      }
    }
    return "no 412 over \"" + title + "\" went unread until another client changed the item";
  };
}

// A DELETE of a card met 412: the server held another client's newer copy, which the delete gave way to.
Reached a_card_delete_met_412() {
  return [](const RunResult& r) -> std::string {
    for (const auto& q : r.requests)
      if (q.method == "DELETE" && q.path.starts_with("/dav/cards/") && q.status == 412) return "";
    return "no DELETE of a card met 412";
  };
}

// At least `n` creates (If-None-Match *) met 412, each over a text of ours that landed without its answer.
// `n` creates whose answers never came were found landed when written again: a create sent again met 412 over the
// text, or (an event's, a to-do's: the pass looks at the address first) a write went over the version found there.
Reached creates_found_landed(int n) {
  return [n](const RunResult& r) -> std::string {
    std::set<std::string> unanswered;  // the paths of creates that got no answer
    int found = 0;
    for (const auto& q : r.requests) {
      if (q.method != "PUT") continue;
      const bool create = q.if_none_match == "*";
      if (create && q.status == 0) unanswered.insert(q.path);
      else if (unanswered.contains(q.path) && (create ? q.status == 412 : !q.if_match.empty() && q.status / 100 == 2))
        found += unanswered.erase(q.path) > 0;
    }
    return found >= n ? "" : std::to_string(found) + " creates found landed, of the " + std::to_string(n) +
                                 " the schedule makes";
  };
}

// `n` deletes of ours each removed our own copy of an item in a calendar where another client's copy of the same
// UID stood beside it (the fake names it "...-copy.ics"), and none removed such a copy.
Reached ours_deleted_beside_a_copy(int n) {
  return [n](const RunResult& r) -> std::string {
    std::map<std::string, std::string> uid_at;  // "collection/resource" -> UID
    int deleted = 0;
    for (const auto& w : r.history.value("writes", nlohmann::json::array())) {
      const std::string collection = w.value("collection", ""), resource = w.value("resource", "");
      const std::string at = collection + "/" + resource, op = w.value("op", "");
      if (op == "put" && w["data"].is_string()) {
        uid_at[at] = uid_of(w["data"].get<std::string>());
      } else if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
        uid_at[w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>()] = uid_at[at];
        uid_at.erase(at);
      } else if (op == "delete" && w.value("who", "") == "client") {
        if (resource.find("-copy.") != std::string::npos) return "a delete of ours removed " + at + ", another client's copy";
        const bool beside = std::any_of(uid_at.begin(), uid_at.end(), [&](const auto& held) {
          return held.first != at && held.first.starts_with(collection + "/") &&
                 held.first.find("-copy.") != std::string::npos && held.second == uid_at[at];
        });
        deleted += beside;
        uid_at.erase(at);
      }
    }
    return deleted == n ? "" : std::to_string(deleted) + " deletes of ours beside another client's copy, not " + std::to_string(n);
  };
}

// Another client stored a second copy of an item (the fake names it "...-copy.ics"), and no delete of ours removed
// any copy of that item after it.
Reached copies_outlive_the_delete() {
  return [](const RunResult& r) -> std::string {
    std::map<std::string, std::string> uid_at;  // "collection/resource" -> UID
    std::string copied;
    for (const auto& w : r.history.value("writes", nlohmann::json::array())) {
      const std::string resource = w.value("resource", "");
      const std::string at = w.value("collection", "") + "/" + resource;
      const std::string op = w.value("op", "");
      if (op == "put" && w["data"].is_string()) {
        uid_at[at] = uid_of(w["data"].get<std::string>());
        if (w.value("who", "") == "other" && resource.find("-copy.") != std::string::npos) copied = uid_at[at];
      } else if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
        uid_at[w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>()] = uid_at[at];
      } else if (op == "delete" && w.value("who", "") == "client" && !copied.empty() && uid_at[at] == copied) {
        return "a delete of ours removed " + at + ", a copy of the item another client copied";
      }
    }
    return copied.empty() ? "no other client copied an item" : "";
  };
}

// Another client stored copies of items (the fake names them "...-copy.ics"), and no write of ours reached one after
// that: each is an item of its own, as that client wrote it.
Reached copies_left_as_written() {
  return [](const RunResult& r) -> std::string {
    std::set<std::string> copies;
    for (const auto& w : r.history.value("writes", nlohmann::json::array())) {
      const std::string resource = w.value("resource", "");
      const std::string at = w.value("collection", "") + "/" + resource;
      if (w.value("who", "") == "other" && resource.find("-copy.") != std::string::npos) copies.insert(at);
      else if (w.value("who", "") == "client" && copies.contains(at))
        return "a write of ours (" + w.value("op", "") + ") reached " + at + ", a copy another client made";
    }
    return copies.empty() ? "no other client copied an item" : "";
  };
}

// At least `n` resources each had a PUT meet 412 and the read after it 404 (an edit refused as gone), then another
// client stored a copy at that address again.
Reached refused_as_gone_then_restored(int n) {
  return [n](const RunResult& r) -> std::string {
    std::set<std::string> restored;
    for (std::size_t i = 0; i + 1 < r.requests.size(); ++i) {
      const DavRequest& put = r.requests[i];
      if (put.method != "PUT" || put.status != 412) continue;
      for (std::size_t j = i + 1; j < r.requests.size(); ++j) {
        const DavRequest& get = r.requests[j];
        if (get.path != put.path || get.method != "GET") continue;
        if (get.status != 404) break;
        for (const auto& w : r.history.value("writes", nlohmann::json::array()))
          if (w.value("who", "") == "other" && w.value("op", "") == "put" && w.value("at", 0.0) > get.ended &&
              put.path.ends_with("/" + w.value("collection", "") + "/" + w.value("resource", "")))
            restored.insert(put.path);
        break;
      }
    }
    const int met = static_cast<int>(restored.size());
    return met >= n ? "" : std::to_string(met) + " edits refused as gone and restored there, of the " + std::to_string(n);
  };
}

// At least `n` calendar resources each had a PUT refused 403 and were then moved by another client, and `landed` of
// them had a PUT of ours land where they went afterwards.
Reached refused_then_moved(int n, int landed) {
  return [=](const RunResult& r) -> std::string {
    int moved = 0, followed = 0;
    for (const auto& w : r.history.value("writes", nlohmann::json::array())) {
      if (w.value("who", "") != "other" || w.value("op", "") != "move" || !w["to"].is_array() || w["to"].size() != 2)
        continue;
      const std::string from = "/" + w.value("collection", "") + "/" + w.value("resource", "");
      const std::string to = "/" + w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>();
      const double at = w.value("at", 0.0);
      const bool refused = std::any_of(r.requests.begin(), r.requests.end(), [&](const DavRequest& q) {
        return q.method == "PUT" && q.status == 403 && q.path.ends_with(from) && q.ended < at;
      });
      if (!refused) continue;
      ++moved;
      followed += std::any_of(r.requests.begin(), r.requests.end(), [&](const DavRequest& q) {
        return q.method == "PUT" && q.status >= 200 && q.status < 300 && q.path.ends_with(to) && q.started > at;
      });
    }
    if (moved >= n && followed >= landed) return "";
    return std::to_string(moved) + " items refused 403 then moved (of " + std::to_string(n) + "), " +
           std::to_string(followed) + " edited where they went (of " + std::to_string(landed) + ")";
  };
}

// A DELETE of a calendar resource found nothing there (404) after a PUT met 412 and the copy there was read.
Reached a_delete_found_gone_after_a_412() {
  return [](const RunResult& r) -> std::string {
    bool read_after_412 = false;
    for (std::size_t i = 0; i + 1 < r.requests.size(); ++i) {
      const DavRequest& one = r.requests[i];
      const DavRequest& next = r.requests[i + 1];
      read_after_412 = read_after_412 || (one.method == "PUT" && one.status == 412 && is_calendar_resource(one) &&
                                          next.method == "GET" && next.status == 200);
      if (read_after_412 && next.method == "DELETE" && is_calendar_resource(next) && next.status == 404) return "";
    }
    return read_after_412 ? "no DELETE of a calendar resource found it gone" : "no PUT met 412 and read the copy";
  };
}

// `n` deletes of ours removed a copy in the calendar other clients moved the items to.
Reached deleted_where_moved(int n) {
  return [n](const RunResult& r) -> std::string {
    int deleted = 0;
    for (const auto& w : r.history.value("writes", nlohmann::json::array()))
      deleted += w.value("who", "") == "client" && w.value("op", "") == "delete" && w.value("collection", "") == "home";
    return deleted >= n ? "" : std::to_string(deleted) + " deletes of ours in home, of the " + std::to_string(n) + " the schedule makes";
  };
}

// The PUTs of the resource another client made (named "<prefix>-<first item>.ics"): at least `n`, a 412 among them
// only when `met_412`, and the last answered with a success.
Reached puts_of_delivered(const std::string& resource, int n, bool met_412) {
  return [=](const RunResult& r) -> std::string {
    int puts = 0, refused = 0, last = 0;
    for (const auto& q : r.requests)
      if (q.method == "PUT" && q.path.ends_with("/" + resource)) {
        ++puts;
        refused += q.status == 412;
        last = q.status;
      }
    if (puts < n) return std::to_string(puts) + " PUTs of " + resource + ", of the " + std::to_string(n) + " the schedule makes";
    if (met_412 != (refused > 0)) return std::to_string(refused) + " PUTs of " + resource + " met 412";
    return last >= 200 && last < 300 ? "" : "the last PUT of " + resource + " was answered " + std::to_string(last);
  };
}

// A PUT of `resource` landed with its connection dropped, a listing of its calendar was answered before the resend
// that landed after it, and the last PUT of the resource (the edit that follows) was answered with a success.
Reached landing_listed_before_its_resend_landed(const std::string& resource) {
  return [=](const RunResult& r) -> std::string {
    double dropped = -1, resent = -1;
    int last = 0;
    std::string calendar;
    for (const auto& q : r.requests) {
      if (q.method != "PUT" || !q.path.ends_with("/" + resource)) continue;
      calendar = q.path.substr(0, q.path.size() - resource.size());
      if (q.status == 0 && dropped < 0) dropped = q.ended;
      if (dropped >= 0 && resent < 0 && q.status >= 200 && q.status < 300) resent = q.ended;
      last = q.status;
    }
    if (dropped < 0 || resent < 0) return "no PUT of " + resource + " dropped and then landed";
    const bool listed = std::any_of(r.requests.begin(), r.requests.end(), [&](const DavRequest& q) {
      return q.method == "REPORT" && q.status == 207 && q.started > dropped && q.ended < resent &&
             q.path == calendar;
    });
    if (!listed) return "no listing of the calendar of " + resource + " between its dropped PUT and its resend";
    return last >= 200 && last < 300 ? "" : "the last PUT of " + resource + " was answered " + std::to_string(last);
  };
}

// A read of `resource` was refused (5xx), and a write of ours of it landed after.
Reached landed_after_a_refused_read(const std::string& resource) {
  return [=](const RunResult& r) -> std::string {
    double refused_at = -1;
    for (const auto& q : r.requests) {
      if (!q.path.ends_with("/" + resource)) continue;
      if (q.method == "GET" && q.status >= 500 && refused_at < 0) refused_at = q.started;
      if (q.method == "PUT" && q.status >= 200 && q.status < 300 && refused_at >= 0 && q.started > refused_at) return "";
    }
    return refused_at < 0 ? "no read of " + resource + " was refused" : "no write of " + resource + " landed after the refused read";
  };
}

// A PUT of a calendar resource landed answered 500, and the same text sent again met 412, the resource then gone (404).
Reached landed_unanswered_then_gone() {
  return [](const RunResult& r) -> std::string {
    for (std::size_t i = 0; i < r.requests.size(); ++i) {
      const DavRequest& landed = r.requests[i];
      if (landed.method != "PUT" || landed.status != 500 || !is_calendar_resource(landed)) continue;
      bool met_412 = false;
      for (std::size_t k = i + 1; k < r.requests.size(); ++k) {
        const DavRequest& q = r.requests[k];
        if (q.path != landed.path) continue;
        met_412 = met_412 || (q.method == "PUT" && q.status == 412);
        if (met_412 && q.method == "GET" && q.status == 404) return "";
      }
    }
    return "no write landed unanswered met 412 then found its resource gone";
  };
}

// A write of ours of the resource another client made (as puts_of_delivered names it) carried the title `mine` beside
// `theirs_as_held` (another item's part as the server held it), and a later write of ours there carried `carried_after`.
Reached wrote_beside_then(const std::string& resource, std::string mine, std::string theirs_as_held,
                          std::string carried_after) {
  return [=](const RunResult& r) -> std::string {
    bool beside = false;
    for (const auto& w : r.history.value("writes", nlohmann::json::array())) {
      if (w.value("who", "") != "client" || w.value("op", "") != "put" || w.value("resource", "") != resource ||
          !w["data"].is_string())
        continue;
      const auto titles = titles_of(w["data"].get<std::string>(), ItemKind::event);
      const auto holds = [&](const std::string& title) {
        return std::find(titles.begin(), titles.end(), title) != titles.end();
      };
      if (beside && holds(carried_after)) return "";
      beside = beside || (holds(mine) && holds(theirs_as_held));
    }
    return beside ? "no write of " + resource + " carried " + carried_after + " after " + mine
                  : "no write of " + resource + " carried " + mine + " beside " + theirs_as_held;
  };
}

// A PUT of the resource another client made (as puts_of_delivered names it) met 412 and the read after it found
// nothing there.
Reached put_of_delivered_met_nothing(const std::string& resource) {
  return [=](const RunResult& r) -> std::string {
    for (std::size_t i = 0; i + 1 < r.requests.size(); ++i) {
      const DavRequest& put = r.requests[i];
      if (put.method != "PUT" || put.status != 412 || !put.path.ends_with("/" + resource)) continue;
      for (std::size_t j = i + 1; j < r.requests.size(); ++j)
        if (r.requests[j].path == put.path && r.requests[j].method == "GET") {
          if (r.requests[j].status == 404) return "";
          break;
        }
    }
    return "no PUT of " + resource + " met 412 over nothing";
  };
}

// At least `n` writes of ours of the resource another client made (as puts_of_delivered names it) landed after their
// edit of an item there, and each carried that edit.
Reached writes_carry_their_edit(const std::string& resource, int n) {
  return [=](const RunResult& r) -> std::string {
    bool edited = false;
    int carried = 0;
    for (const auto& w : r.history.value("writes", nlohmann::json::array())) {
      if (w.value("resource", "") != resource || w.value("op", "") != "put" || !w["data"].is_string()) continue;
      const bool theirs = w["data"].get<std::string>().find("X-FAULT-OTHER:") != std::string::npos;
      if (w.value("who", "") == "other") edited = edited || theirs;
      else if (edited && !theirs) return "write " + std::to_string(w.value("seq", 0)) + " of " + resource + " dropped their edit";
      else if (edited) ++carried;
    }
    if (carried >= n) return "";
    return std::to_string(carried) + " writes of " + resource + " after their edit, of the " + std::to_string(n) +
           " the schedule makes";
  };
}

// The resource another client made (as puts_of_delivered names it) met 412 over nothing, and no write of it landed
// anywhere after that: the item was gone, and nothing brought it back.
Reached nothing_written_after_gone(const std::string& resource) {
  const Reached met_nothing = put_of_delivered_met_nothing(resource);
  return [=](const RunResult& r) -> std::string {
    if (auto missed = met_nothing(r); !missed.empty()) return missed;
    bool gone = false;
    for (const auto& q : r.requests) {
      if (q.method != "PUT" || !q.path.ends_with("/" + resource)) continue;
      if (gone && q.status >= 200 && q.status < 300) return "a PUT of " + resource + " landed after it was gone";
      gone = gone || q.status == 412;
    }
    return "";
  };
}

// At least `n` UID searches were refused (403), each after a pass had listed the calendar "home" since the last
// move another client made: the program held the moved copies as rows when the search could not find them.
Reached searches_refused_after_home_listed(int n) {
  return [n](const RunResult& r) -> std::string {
    double moved = -1;
    for (const auto& w : r.history.value("writes", nlohmann::json::array()))
      if (w.value("who", "") == "other" && w.value("op", "") == "move") moved = std::max(moved, w.value("at", 0.0));
    double listed = -1;
    int refused = 0;
    for (const auto& q : r.requests) {
      if (q.method != "REPORT") continue;
      if (q.status == 207 && q.path.ends_with("/home/") && q.started > moved && listed < 0) listed = q.ended;
      refused += q.status == 403 && listed >= 0 && q.started > listed;
    }
    if (moved < 0) return "no move by another client";
    return refused >= n ? "" : std::to_string(refused) + " UID searches refused after home was listed, of the " +
                                   std::to_string(n);
  };
}

// A write of ours carrying `title` landed (2xx) in the calendar `calendar`, and nothing was told.
Reached landed_in_untold(const std::string& calendar, const std::string& title) {
  return [=](const RunResult& r) -> std::string {
    const bool landed = std::any_of(r.requests.begin(), r.requests.end(), [&](const DavRequest& q) {
      return q.method == "PUT" && q.path.starts_with("/dav/home/user/" + calendar + "/") && q.status / 100 == 2 &&
             std::find(q.titles.begin(), q.titles.end(), title) != q.titles.end();
    });
    if (!landed) return "no write carrying " + title + " landed in " + calendar;
    for (const auto& t : r.told) return t.op + " of " + t.id + " told (" + std::to_string(t.status) + ")";
    return "";
  };
}

// `n` MOVEs of ours met 412 at a target holding the item's own copy, and the source they left was deleted after.
// The other client moved the item; of our updates (PUT If-Match) sent to its old address, `n` (the write on its way
// then), and the last PUT at the address it went to landed.
Reached old_address_left_after_the_follow(int n) {
  return [n](const RunResult& r) -> std::string {
    std::string from, to;
    for (const auto& w : r.history.value("writes", nlohmann::json::array()))
      if (w.value("op", "") == "move" && w.value("who", "") == "other" && w["to"].is_array() && w["to"].size() == 2) {
        from = "/" + w.value("collection", "") + "/" + w.value("resource", "");
        to = "/" + w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>();
        break;
      }
    if (from.empty()) return "another client never moved the item";
    int at_old = 0, last_new = 0;
    for (const auto& q : r.requests) {
      if (q.method != "PUT") continue;
      if (q.path.ends_with(from) && !q.if_match.empty()) ++at_old;
      if (q.path.ends_with(to)) last_new = q.status;
    }
    if (at_old != n) return std::to_string(at_old) + " updates went to " + from + ", not " + std::to_string(n);
    return last_new >= 200 && last_new < 300 ? "" : "the last PUT of " + to + " was answered " + std::to_string(last_new);
  };
}

// The item's create was answered `status` (0: its connection closed with no answer) and another client moved the
// item afterwards.
Reached moved_after_a_create_answered(int status) {
  return [status](const RunResult& r) -> std::string {
    const auto create = std::find_if(r.requests.begin(), r.requests.end(), [](const DavRequest& q) {
      return q.method == "PUT" && q.if_none_match == "*";
    });
    if (create == r.requests.end() || create->status != status)
      return "the first create was not answered " + std::to_string(status);
    for (const auto& w : r.history.value("writes", nlohmann::json::array()))
      if (w.value("op", "") == "move" && w.value("who", "") == "other") return "";
    return "another client never moved the item";
  };
}

// The user's delete met 412 at `resource` over a write of ours and was sent again there, under the version it
// found, and landed.
Reached delete_landed_over_own_rewrite(const std::string& resource) {
  return [resource](const RunResult& r) -> std::string {
    bool refused = false;
    for (const auto& q : r.requests) {
      if (q.method != "DELETE" || !q.path.ends_with("/" + resource)) continue;
      if (q.status == 412) refused = true;
      else if (refused && q.status / 100 == 2) return "";
    }
    return refused ? "the delete refused at " + resource + " was never sent again" : "no delete met 412 at " + resource;
  };
}

// The item's create, stored and answered 500, was never sent again as a create: the pass found the text there and
// wrote over that version (a second create could land beside another client's move of it).
Reached written_over_the_create_that_landed() {
  return [](const RunResult& r) -> std::string {
    const auto create = std::find_if(r.requests.begin(), r.requests.end(), [](const DavRequest& q) {
      return q.method == "PUT" && q.if_none_match == "*";
    });
    if (create == r.requests.end() || create->status != 500) return "the first create was not answered 500";
    for (auto q = create + 1; q != r.requests.end(); ++q)
      if (q->method == "PUT" && q->path == create->path && q->if_none_match == "*")
        return "the create was sent again to " + q->path;
    const bool over = std::any_of(create + 1, r.requests.end(), [&](const DavRequest& q) {
      return q.method == "PUT" && q.path == create->path && !q.if_match.empty() && q.status >= 200 && q.status <= 299;
    });
    return over ? "" : "no write went over the version the create left at " + create->path;
  };
}

// The event stands where the user's move took it, in `calendar`, listed out of date (another client's text there
// did not read), and nowhere else.
Reached listed_out_of_date_in(const std::string& calendar) {
  return [calendar](const RunResult& r) -> std::string {
    std::vector<const Row*> events;
    for (const auto& row : r.rows)
      if (row.kind == ItemKind::event && !row.deleted) events.push_back(&row);
    if (events.size() != 1) return std::to_string(events.size()) + " event rows listed, not 1";
    const std::string& url = events[0]->url;
    const auto name_at = url.rfind('/');
    const auto parent_at = name_at == std::string::npos || name_at == 0 ? std::string::npos : url.rfind('/', name_at - 1);
    if (parent_at == std::string::npos || url.substr(parent_at + 1, name_at - parent_at - 1) != calendar)
      return "the event is listed at " + url;
    return events[0]->out_of_date ? "" : "the event at " + events[0]->url + " is not listed out of date";
  };
}

Reached moves_ended_on_own_copy(int n) {
  return [n](const RunResult& r) -> std::string {
    int ended = 0;
    for (std::size_t i = 0; i < r.requests.size(); ++i) {
      const DavRequest& move = r.requests[i];
      if (move.method != "MOVE" || move.status != 412) continue;
      ended += std::any_of(r.requests.begin() + static_cast<std::ptrdiff_t>(i) + 1, r.requests.end(), [&](const DavRequest& q) {
        return q.method == "DELETE" && q.path == move.path && q.status >= 200 && q.status < 300;
      });
    }
    return ended >= n ? "" : std::to_string(ended) + " MOVEs met 412 and ended by deleting their source, of the " +
                                 std::to_string(n) + " the schedule makes";
  };
}

// A GET of `resource` answered with a copy after one that found nothing there, no PUT of it between: the program read
// the address again once another client had put something back.
Reached read_again_after_gone(const std::string& resource) {
  return [=](const RunResult& r) -> std::string {
    bool gone = false;
    for (const auto& q : r.requests) {
      if (!q.path.ends_with("/" + resource)) continue;
      if (q.method == "PUT") gone = false;
      if (q.method != "GET") continue;
      if (gone && q.status == 200) return "";
      gone = gone || q.status == 404;
    }
    return "no GET of " + resource + " read a copy after one found it gone";
  };
}

// A write carrying an occurrence's edit (titled "iN-oM-vK") was answered `status`.
Reached occurrence_write_answered(int status) {
  return [status](const RunResult& r) -> std::string {
    const auto an_occurrence = [](const std::string& title) { return title.find("-o") != std::string::npos; };
    for (const auto& q : r.requests)
      if (q.method == "PUT" && q.status == status && std::any_of(q.titles.begin(), q.titles.end(), an_occurrence))
        return "";
    return "no write of an occurrence's edit was answered " + std::to_string(status);
  };
}

// `n` PUTs refused for good (403) right after a 500 of the same text, each followed by a read of the copy that broke
// off and one read whole.
Reached refusals_read_again(int n) {
  return [n](const RunResult& r) -> std::string {
    int seen = 0;
    for (std::size_t i = 1; i < r.requests.size(); ++i) {
      const DavRequest& refused = r.requests[i];
      if (refused.method != "PUT" || refused.status != 403) continue;
      const auto earlier = std::find_if(r.requests.rbegin() + static_cast<long>(r.requests.size() - i),
                                        r.requests.rend(), [&](const DavRequest& q) { return q.path == refused.path; });
      if (earlier == r.requests.rend() || earlier->method != "PUT" || earlier->status != 500) continue;
      std::vector<int> reads;
      for (std::size_t j = i + 1; j < r.requests.size() && reads.size() < 2; ++j)
        if (r.requests[j].path == refused.path && r.requests[j].method == "GET") reads.push_back(r.requests[j].status);
      if (reads.size() == 2 && reads[0] == 200 && reads[1] == 200) ++seen;
    }
    return seen == n ? "" : std::to_string(seen) + " refusals after a 500 read again, of " + std::to_string(n);
  };
}

// At least `n` DELETEs of calendar items met 412.
Reached calendar_deletes_met_412(int n) {
  return [n](const RunResult& r) -> std::string {
    int met = 0;
    for (const auto& q : r.requests) met += q.method == "DELETE" && q.path.starts_with("/dav/home/") && q.status == 412;
    return met >= n ? "" : std::to_string(met) + " calendar DELETEs met 412, of the " + std::to_string(n) + " the schedule makes";
  };
}

// `n` PUTs refused for good (415) whose next read of the same resource was answered `read_status`.
Reached refusals_left_unread(int n, int read_status = 503) {
  return [n, read_status](const RunResult& r) -> std::string {
    int seen = 0;
    for (std::size_t i = 0; i < r.requests.size(); ++i) {
      if (r.requests[i].method != "PUT" || r.requests[i].status != 415) continue;
      const auto read = std::find_if(r.requests.begin() + static_cast<long>(i) + 1, r.requests.end(),
                                     [&](const DavRequest& q) { return q.path == r.requests[i].path && q.method == "GET"; });
      if (read != r.requests.end() && read->status == read_status) ++seen;
    }
    return seen == n ? ""
                     : std::to_string(seen) + " refusals for good whose read was answered " +
                           std::to_string(read_status) + ", of " + std::to_string(n);
  };
}

// refusals_left_unread's refusals, none of them told: each was of a text that had landed.
Reached refusals_not_told(int n, int read_status) {
  return [reached = refusals_left_unread(n, read_status)](const RunResult& r) -> std::string {
    if (auto missed = reached(r); !missed.empty()) return missed;
    for (const auto& t : r.told)
      if (t.status == 415) return "a refusal for good of a text that had landed was told (" + t.op + " of " + t.id + ")";
    return "";
  };
}

// `n` writes of a series over a version of ours (a split's cut) met another client's copy (412) or were refused for
// good (403).
Reached splits_told_lost(int n) {
  return [n](const RunResult& r) -> std::string {
    const int lost = static_cast<int>(std::count_if(r.requests.begin(), r.requests.end(), [](const DavRequest& q) {
      return q.method == "PUT" && !q.if_match.empty() && (q.status == 412 || q.status == 403);
    }));
    return lost >= n ? "" : std::to_string(lost) + " cuts met 412 or 403, of " + std::to_string(n);
  };
}

// A split's cut met another client's copy (412) after its first send went unanswered, and the split's new series was
// never sent: every PUT of the run was of the series' own resource.
Reached tail_never_sent_beside_a_lost_cut() {
  return [lost = splits_told_lost(1)](const RunResult& r) -> std::string {
    if (auto missed = lost(r); !missed.empty()) return missed;
    std::set<std::string> written;
    for (const auto& q : r.requests)
      if (q.method == "PUT" && is_calendar_resource(q)) written.insert(q.path);
    if (written.size() == 1) return "";
    return std::to_string(written.size()) + " calendar resources were sent, the series' own alone expected";
  };
}

Step create(ItemKind kind) { return {.op = Op::create, .kind = kind}; }
Step update(int item) { return {.op = Op::update, .item = item}; }
Step pause(int ms) { return {.op = Op::pause, .ms = ms}; }
Step kill(int after_ms) { return {.op = Op::kill, .ms = after_ms}; }
Step fault(Fault f, const char* method, int ms = 0) { return {.op = Op::fault, .fault = f, .method = method, .ms = ms}; }
Step card_fault(Fault f, const char* method, int ms = 0) {
  return {.op = Op::fault, .fault = f, .method = method, .cards = true, .ms = ms};
}
Step remove(int item) { return {.op = Op::remove, .item = item}; }
Step other(int item, Other what) { return {.op = Op::other_edit, .item = item, .other = what}; }
// A PUT answered as usual, then one carried out and never answered.
Step hang_after_one_answered() { return {.op = Op::fault, .fault = Fault::hang_after, .method = "PUT", .after = 1}; }
Step other_first(int item, bool cards = false) {
  return {.op = Op::fault, .item = item, .fault = Fault::other_first, .method = "PUT", .cards = cards};
}

Step other_first_move(int item) { return {.op = Op::fault, .item = item, .fault = Fault::other_first, .method = "MOVE"}; }

Step server(ServerMode mode) { return {.op = Op::server, .mode = mode}; }

// An event's, a to-do's and a card's edit refused for good (415), each read of the copy after the refusal answered
// 503. `landed_first`: the edit had landed, answered with no ETag, before a kill, and the restart's send meets the
// refusal; otherwise the edit's first send meets it (a series' edit too), and another client then does `then` to the
// item.
std::vector<Step> refused_over_unread_copies(bool landed_first, Other then = Other::edit) {
  std::vector<Step> steps{create(ItemKind::event), create(ItemKind::todo), create(ItemKind::card)};
  if (!landed_first) steps.push_back(create(ItemKind::series));
  steps.push_back(pause(1500));
  for (int item = 0; item < (landed_first ? 3 : 4); ++item) {
    const bool cards = item == 2;
    const auto on = [cards](Fault f, const char* method, int times = 1, int status = 0) {
      return Step{.op = Op::fault, .fault = f, .method = method, .cards = cards, .times = times, .status = status};
    };
    // The refusal is set before the kill, next in line after the landing's answer: the restart's pass may send again
    // before any step after the restart could set it.
    if (landed_first)
      for (const auto& step : {on(Fault::no_etag_after, "PUT"), on(Fault::refuse_for_good, "PUT", 1, 415),
                               on(Fault::refuse_5xx, "GET", 6), update(item),
                               Step{.op = Op::kill, .method = "GET", .cards = cards}})
        steps.push_back(step);
    if (!landed_first) steps.push_back(on(Fault::refuse_for_good, "PUT", 1, 415));
    // Four answers use up the transport's tries of the one read; after the restart the pass's reads use up one more.
    steps.push_back(on(Fault::refuse_5xx, "GET", landed_first ? 3 : 4));
    if (!landed_first) steps.push_back(update(item));
    steps.push_back(pause(2500));
    if (!landed_first) steps.push_back(other(item, then));
    for (const auto& step : {Step{.op = Op::sync}, Step{.op = Op::sync}}) steps.push_back(step);
  }
  return steps;
}

// An event's, a to-do's and a card's edit lands answered 204 with no ETag, every read of its version refused, and
// another client changes the item (`then`); the pass's send to learn the version is refused for good (415).
// `read_refused`: the reads of the copy after that refusal are answered 503 too, so only the pull reads it.
std::vector<Step> landed_changed_then_refused(bool read_refused, Other then = Other::edit) {
  std::vector<Step> steps{create(ItemKind::event), create(ItemKind::todo), create(ItemKind::card), pause(1500)};
  for (int item = 0; item < 3; ++item) {
    const bool cards = item == 2;
    const auto on = [cards](Fault f, const char* method, int times = 1, int status = 0) {
      return Step{.op = Op::fault, .fault = f, .method = method, .cards = cards, .times = times, .status = status};
    };
    // Four answers use up the transport's tries of one read: the read back of the version, then the refusal's.
    for (const auto& step : {on(Fault::no_etag_after, "PUT"), on(Fault::refuse_5xx, "GET", read_refused ? 8 : 4),
                             update(item), Step{.op = Op::pause, .method = "PUT", .cards = cards, .ms = 100},
                             other(item, then), on(Fault::refuse_for_good, "PUT", 1, 415)})
      steps.push_back(step);
    for (const auto& step : {pause(2500), Step{.op = Op::sync}}) steps.push_back(step);
  }
  steps.push_back({.op = Op::sync});
  return steps;
}

// The user's edits of an event, a to-do and a card, then another client's undo of each (the text before put back);
// the user's deletes of three more, then another client's restore of each: on a server whose versions come back with
// the texts, each item is listed as the server holds it after the passes.
std::vector<Step> undone_and_restored(ServerMode versions) {
  // Each pass before the user's writes stores the versions they go back to.
  return {server(versions), create(ItemKind::event), create(ItemKind::todo), create(ItemKind::card), pause(1500),
          {.op = Op::sync}, update(0), update(1), update(2), pause(1500), other(0, Other::undo), other(1, Other::undo),
          other(2, Other::undo), {.op = Op::sync}, {.op = Op::sync}, create(ItemKind::event), create(ItemKind::todo),
          create(ItemKind::card), pause(1500), {.op = Op::sync}, remove(3), remove(4), remove(5), pause(1500),
          other(3, Other::restore), other(4, Other::restore), other(5, Other::restore), {.op = Op::sync},
          {.op = Op::sync}};
}

// The user's edit of item `item` answered 204 with no ETag, every read back for its ETag refused; then a pass sends it
// again to learn its version, meets 412 over that very text, and the read of the copy is cut short.
std::vector<Step> answered_without_etag_then_read_cut(int item, bool cards) {
  const auto on = [cards](Fault f, const char* method, int times = 1) {
    return Step{.op = Op::fault, .fault = f, .method = method, .cards = cards, .times = times};
  };
  return {on(Fault::no_etag_after, "PUT"), on(Fault::refuse_5xx, "GET", 6), update(item), pause(2500),
          on(Fault::cut, "GET"), {.op = Op::sync}};
}

// An item's edit lands answered with no ETag, and the program is killed while server errors hold back the read of its
// version (the first of the `refused` reads answered). The restart's pass sends the item again to learn it and meets
// 412 over that very text; the read is held back again (the rest of the refusals), and another client changes the
// item before any read comes.
std::vector<Step> landed_then_changed_while_unread(ItemKind kind, int refused) {
  const bool cards = kind == ItemKind::card;
  return {create(kind), pause(1500), {.op = Op::fault, .fault = Fault::no_etag_after, .method = "PUT", .cards = cards},
          {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .cards = cards, .times = refused}, update(0),
          {.op = Op::kill, .method = "GET", .cards = cards},
          {.op = Op::pause, .method = "PUT", .cards = cards, .ms = 300, .status = 412}, other(0, Other::edit),
          pause(2000), {.op = Op::sync}, {.op = Op::sync}};
}

// An item's create held back on its way and its sender killed; the restart sends it again, the user moves the item to
// the other calendar, and the held create then lands at the address the move left: a second resource of the item's
// UID under its name. Another client then moves that one over the item in the calendar it went to, where the text
// written last is that same text.
std::vector<Step> moved_over_by_its_late_create(ItemKind kind) {
  return {server(ServerMode::versions_of_last_written), fault(Fault::hold_before, "PUT", 3000), create(kind), kill(150),
          pause(1000), {.op = Op::move, .item = 0}, pause(3500), {.op = Op::sync}, other(0, Other::move),
          {.op = Op::sync}, {.op = Op::sync}};
}

// `n` moves of another client's that replaced a resource standing at their target.
Reached moved_over_a_resource(int n) {
  return [n](const RunResult& r) -> std::string {
    std::set<std::string> standing;
    int over = 0;
    for (const auto& w : r.history.value("writes", nlohmann::json::array())) {
      const std::string at = w.value("collection", "") + "/" + w.value("resource", "");
      const std::string op = w.value("op", "");
      if (op == "put") standing.insert(at);
      if (op == "delete") standing.erase(at);
      if (op != "move" || !w.contains("to") || w["to"].size() != 2) continue;
      standing.erase(at);
      const std::string to = w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>();
      over += w.value("who", "") == "other" && standing.contains(to);
      standing.insert(to);
    }
    return over >= n ? "" : std::to_string(over) + " moves of another client's replaced a resource, of the " +
                                std::to_string(n) + " the schedule makes";
  };
}

// A pass's REPORT of the calendar holding `resource` was answered only after a write of ours of it, sent after that
// REPORT, was answered 2xx; and nothing was told but a failure of `may_fail` (an op, as the tellings name it).
Reached held_across_own_write(const std::string& resource, const std::string& may_fail = "") {
  return [=](const RunResult& r) -> std::string {
    bool held = false;
    for (const auto& report : r.requests) {
      if (report.method != "REPORT" || !report.path.starts_with("/dav/home/user/")) continue;
      for (const auto& put : r.requests)
        held = held || (put.method == "PUT" && put.path == report.path + resource && put.status / 100 == 2 &&
                        put.started > report.started && put.ended < report.ended);
    }
    if (!held) return "no REPORT of the calendar held across a write of " + resource + " answered 2xx";
    for (const auto& t : r.told)
      if (t.op != may_fail) return t.op + " of " + t.id + " told (" + std::to_string(t.status) + ")";
    return "";
  };
}

// A series, split while every send of the write that ends it (the transport's retries too) meets `fault`, `times`
// in a row; then another client changes the series, and with `kill` the program is killed after that.
std::vector<Step> split_cut_unsettled(Fault fault, int times, bool kill) {
  std::vector<Step> steps{create(ItemKind::series), pause(1500),
                          {.op = Op::fault, .fault = fault, .method = "PUT", .times = times}, {.op = Op::split, .item = 0},
                          pause(2500), other(0, Other::edit)};
  if (kill) steps.push_back(push_faults::kill(500));
  for (int i = 0; i < 2; ++i) steps.push_back({.op = Op::sync});
  return steps;
}

// The last PUT of the resource another client made (as puts_of_delivered names it) met 412, and an edit's conflict was
// told: the edit was not laid over another client's change of its own part.
Reached last_put_of_delivered_told_a_conflict(const std::string& resource) {
  return [=](const RunResult& r) -> std::string {
    int last = 0;
    for (const auto& q : r.requests)
      if (q.method == "PUT" && q.path.ends_with("/" + resource)) last = q.status;
    if (last != 412) return "the last PUT of " + resource + " was answered " + std::to_string(last);
    for (const auto& t : r.told)
      if (t.op == "update" && t.status == 412) return "";
    return "no conflict of an edit told";
  };
}

// A create stored and answered 500, another client's move of the item, and the user's `edit` of it before a pass.
std::vector<Step> edited_after_a_moved_create_answered_500(ItemKind kind, Step edit = update(0)) {
  return {fault(Fault::refuse_5xx_after, "PUT"), create(kind), other(0, Other::move), pause(300), std::move(edit),
          pause(1500), {.op = Op::sync}};
}

std::vector<FixedCase> fixed_cases() {
  std::vector<FixedCase> out = {
      // An event's, a to-do's and a card's edit landed, answered without an ETag; the send that would learn its
      // version meets 412 and cannot read the copy. That edit is on the server: no failure is told for it, the row
      // is out of date until the copy reads, and is listed clean under the server's ETag once it does.
      {"AnEditAnsweredWithoutAnEtagIsNeverToldFailedWhileItsCopyCannotBeRead",
       [] {
         std::vector<Step> steps{create(ItemKind::event), create(ItemKind::todo), create(ItemKind::card), pause(1500)};
         for (int item = 0; item < 3; ++item) {
           const auto one = answered_without_etag_then_read_cut(item, item == 2);
           steps.insert(steps.end(), one.begin(), one.end());
         }
         steps.push_back({.op = Op::sync});
         return steps;
       }(),
       false, met_412_over({"i0-v1", "i1-v1"})},
      // The card's edit had landed: another client's change was made after it, and is taken as a pull takes a change,
      // with no conflict told, whether the push's own read comes once the errors end or every read it makes fails and
      // a pass reads the card out of date.
      {"ACardEditThatLandedIsNeverToldLostToAChangeTheReadMetAfterIt", landed_then_changed_while_unread(ItemKind::card, 4),
       false, changed_before_its_412_was_read("i0-v1", ItemKind::card)},
      {"ACardEditThatLandedIsNeverToldLostToAChangeReadOutOfDate", landed_then_changed_while_unread(ItemKind::card, 5),
       false, changed_before_its_412_was_read("i0-v1", ItemKind::card)},
      // The same for an event's and a to-do's edit: the rows take the other client's copy clean, told nothing.
      {"AnEventEditThatLandedIsNeverToldLostToAChangeTheReadMetAfterIt",
       landed_then_changed_while_unread(ItemKind::event, 4), false,
       changed_before_its_412_was_read("i0-v1", ItemKind::event)},
      {"AnEventEditThatLandedIsNeverToldLostToAChangeReadOutOfDate",
       landed_then_changed_while_unread(ItemKind::event, 5), false,
       changed_before_its_412_was_read("i0-v1", ItemKind::event)},
      {"AToDoEditThatLandedIsNeverToldLostToAChangeTheReadMetAfterIt",
       landed_then_changed_while_unread(ItemKind::todo, 4), false,
       changed_before_its_412_was_read("i0-v1", ItemKind::todo)},
      {"AToDoEditThatLandedIsNeverToldLostToAChangeReadOutOfDate", landed_then_changed_while_unread(ItemKind::todo, 5),
       false, changed_before_its_412_was_read("i0-v1", ItemKind::todo)},
      // The collection's version is a hash of its members (as Radicale's): the undo and the restore give back the
      // version stored before the user's own writes.
      {"AnotherClientsUndoAndRestoreAreListedOverVersionsOfTheMembers",
       undone_and_restored(ServerMode::versions_of_members), false},
      // The version is a hash of the text written last: the same text again gives back the version stored.
      {"AnotherClientsUndoAndRestoreAreListedOverVersionsOfTheLastText",
       undone_and_restored(ServerMode::versions_of_last_written), false},
      // Another client edits an event and a to-do while every read of them is cut short: the pass that lists the
      // change cannot read them, and lists them out of date. Then they read whole again with no change of the
      // calendar: the next passes read them by themselves and list the other client's copies clean.
      {"AnOutOfDateCopyIsReadAgainByItselfOnceItReads",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500), {.op = Op::sync}, other(0, Other::cut_reads),
        other(1, Other::cut_reads), other(0, Other::edit), other(1, Other::edit), {.op = Op::sync}, pause(500),
        other(0, Other::whole_reads), other(1, Other::whole_reads), {.op = Op::sync}, {.op = Op::sync}},
       false},
      // Another client imports an event and a to-do into the other calendar, a pass lists the copies there, and the
      // other client deletes the first copies; the user then edits both. Each edit meets 404: the copy elsewhere is
      // an item the program lists as its own, never the one the edit follows, and stays as the other client wrote it
      // (its ETag, a hash of the same text, is the one the edit is sent under: followed, the edit lands over it).
      {"AnEditAfter404NeverFollowsACopyListedAsARowOfItsOwn",
       {server(ServerMode::versions_of_members), create(ItemKind::event), create(ItemKind::todo), pause(1500),
        {.op = Op::sync}, other(0, Other::copy_elsewhere), other(1, Other::copy_elsewhere), {.op = Op::sync},
        other(0, Other::remove), other(1, Other::remove), update(0), update(1), pause(1500)},
       false, copies_left_as_written()},
      // Another client's edit, pulled, then the user's own: the user's edit keeps what the other client wrote.
      {"AnEditOfAPulledOtherEditKeepsIt",
       {create(ItemKind::event), create(ItemKind::todo), create(ItemKind::card), pause(1500),
        {.op = Op::other_edit, .item = 0}, {.op = Op::other_edit, .item = 1}, {.op = Op::other_edit, .item = 2},
        {.op = Op::sync}, update(0), update(1), update(2)}, false},
      // PUT answers held 1.5 s after the server took them; two edits, a kill a second later and another 0.8 s
      // after the restart; then another client's edit and the user's next one, which must not go out as a create
      // over it.
      {"KillsDuringAnUpdatePairThenAnotherClientsEdit",
       {create(ItemKind::event), pause(1500), fault(Fault::hold_after, "PUT", 1500), fault(Fault::hold_after, "PUT", 1500),
        update(0), pause(300), update(0), kill(1000), kill(800), {.op = Op::other_edit, .item = 0}, pause(500),
        update(0)}, false},
      // The first edit lands with its answer lost, the second meets a real 412, and the read of the server's copy
      // after it is cut, then refused: nothing may be decided from such a read.
      // The reads are scripted first, so that the first two reads after a 412 (the re-push of the first edit, sent
      // under the ETag it was made on) are the cut and the refused one.
      {"AFailedReadAfterA412DecidesNothing",
       {create(ItemKind::event), pause(1500), fault(Fault::cut, "GET"), fault(Fault::refuse_5xx, "GET"),
        fault(Fault::drop_after, "PUT"), update(0), pause(800), update(0)}, false, reads_after_a_412(2, 503)},
      // The restart's re-push of a held edit is cut as well: the second unanswered text must be known too.
      // The first edit lands unanswered; after the restart the newer one meets 412 (answered), the read finds our
      // first text, and the newer one, sent over it, lands unanswered too. An edit saved meanwhile goes out after the
      // second restart and meets 412 over that newer text, which must be known as ours.
      {"ASecondCutAfterTheRestartLosesNothing",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500), fault(Fault::hang_after, "PUT"),
        hang_after_one_answered(), update(0), update(0), kill(600), pause(1500), update(0), pause(500), kill(0),
        pause(1500), update(0), fault(Fault::hang_after, "PUT"), hang_after_one_answered(), update(1), update(1),
        kill(600), pause(1500), update(1), pause(500), kill(0), pause(1500), update(1)},
       false, all_of({cut_after_landing({"i0-v2", "i1-v2"}), met_412_over({"i0-v2", "i1-v2"})})},
      // The server holds a delete for seconds before carrying it out, and an edit just before it; passes read the
      // calendar meanwhile, still listing the item. The delete answered OK must hold, and no pass may send it again
      // under the ETag from before the edit (it once met 412 there, read our own edit and told a conflict).
      {"ADeleteHeldWhilePassesReadHolds",
       {create(ItemKind::event), create(ItemKind::todo), create(ItemKind::card), pause(1500),
        fault(Fault::hold_before, "PUT", 520), fault(Fault::hold_before, "DELETE", 3000), update(0), remove(0),
        {.op = Op::sync}, pause(500), {.op = Op::sync}, fault(Fault::hold_before, "PUT", 520),
        fault(Fault::hold_before, "DELETE", 3000), update(1), remove(1), {.op = Op::sync}, pause(500),
        {.op = Op::sync}, card_fault(Fault::hold_before, "PUT", 520), card_fault(Fault::hold_before, "DELETE", 3000),
        update(2), remove(2), {.op = Op::sync}, pause(500), {.op = Op::sync}, pause(3000)},
       false},
      // Another client stores a copy the program cannot read; the user's edits must not be sent over it.
      {"AnUnreadableNewerCopyIsNeverWrittenOver",
       {create(ItemKind::event), pause(1500), {.op = Op::other_edit, .item = 0, .unreadable = true}, update(0),
        pause(1000), update(0)}, false},
      // A move carried out whose answer was lost, and an edit before the next pass (the MOVE once went out again
      // and met 404, so the move was taken for failed).
      // MOVEs answered 207 with a member refused inside, nothing moved: the items stay where they were, and the
      // edits after them reach them there.
      {"AMoveAnswered207WithNothingDoneLeavesTheItemWhereItWas",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500), fault(Fault::multi_207_before, "MOVE"),
        {.op = Op::move, .item = 0}, update(0), fault(Fault::multi_207_before, "MOVE"), {.op = Op::move, .item = 1},
        pause(1000), update(1)}, false},
      // Another client edits each item as its MOVE arrives, after the look that found the rows' version there: the
      // MOVE carries that edit along, and the user's delete after it must not remove it unread.
      {"ADeleteAfterAMoveThatCarriedAnotherClientsEditLeavesIt",
       {create(ItemKind::todo), create(ItemKind::event), pause(1500), other_first_move(0), {.op = Op::move, .item = 0},
        remove(0), other_first_move(1), {.op = Op::move, .item = 1}, remove(1), pause(1000)}, false},
      {"AnEditAfterAMisreadMoveReachesTheMovedItem",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500), fault(Fault::drop_after, "MOVE"),
        {.op = Op::move, .item = 0}, update(0), fault(Fault::drop_after, "MOVE"), {.op = Op::move, .item = 1},
        update(1)}, false},
      // A create the server holds for seconds before carrying it out, the program killed meanwhile: after the
      // restart the re-push's create lands and the user's delete with it, and only then is the dead run's create
      // carried out. What that brings back is the server's doing, not the program's: it is listed again, clean,
      // like an item another client writes, and the user may delete it again.
      {"ACreateCarriedOutAfterTheDeleteIsListedAgain",
       {fault(Fault::hold_before, "PUT", 5000), create(ItemKind::event), kill(200), remove(0),
        fault(Fault::hold_before, "PUT", 5000), create(ItemKind::todo), kill(200), remove(1),
        card_fault(Fault::hold_before, "PUT", 5000), create(ItemKind::card), kill(200), remove(2), pause(6000)},
       false, brought_back(3)},
      // The user deletes an item at once while the server holds its create, before or after carrying it out: the
      // delete waits for the create and goes over what it wrote (a card's once met nothing, and the card lived on).
      {"ADeleteWhileTheCreateIsHeldWaitsForIt",
       {card_fault(Fault::hold_before, "PUT", 2500), create(ItemKind::card), remove(0),
        fault(Fault::hold_before, "PUT", 2500), create(ItemKind::event), remove(1),
        fault(Fault::hold_before, "PUT", 2500), create(ItemKind::todo), remove(2), pause(3000),
        card_fault(Fault::hold_after, "PUT", 2500), create(ItemKind::card), remove(3),
        fault(Fault::hold_after, "PUT", 2500), create(ItemKind::event), remove(4), pause(3000)},
       false},
      // Edits saved while the server holds the create: the first of them meets another client's edit (412),
      // and the ones behind it must still go as updates of the copy the create made, never as creates.
      {"EditsQueuedBehindAHeldCreateStayUpdatesAfterA412",
       {card_fault(Fault::hold_before, "PUT", 1500), create(ItemKind::card), update(0), update(0), update(0),
        other_first(0, true), pause(2500), fault(Fault::hold_before, "PUT", 1500), create(ItemKind::event), update(1),
        update(1), update(1), other_first(1), pause(2500), fault(Fault::hold_before, "PUT", 1500),
        create(ItemKind::todo), update(2), update(2), update(2), other_first(2), pause(2500)},
       false},
      // A move that landed while it was answered as failed, and the look at both places could not tell (the copy
      // there is another client's that cannot be read, or all four tries of the look were refused): the user's
      // next edits meet 412 then 404 at the old place, and must give way to the other client's copy where the move
      // took the item.
      {"AnEditAfterAnUnsettledMoveGivesWayToAnotherClientsCopy",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500),
        {.op = Op::other_edit, .item = 0, .unreadable = true}, {.op = Op::other_edit, .item = 1},
        fault(Fault::refuse_5xx_after, "MOVE"), {.op = Op::move, .item = 0}, update(0), pause(1500),
        fault(Fault::refuse_5xx_after, "MOVE"), fault(Fault::refuse_5xx, "GET"), fault(Fault::refuse_5xx, "GET"),
        fault(Fault::refuse_5xx, "GET"), fault(Fault::refuse_5xx, "GET"), {.op = Op::move, .item = 1}, update(1),
        pause(1000), update(0), update(1)}, false},
      // The server holds the answer of an edit it has taken; another client edits the item meanwhile (as the next
      // item's create arrives) and a pass reads the collection while the edit is still on its way. Once the answer
      // comes the row is clean under our ETag, and the next pass must still read the other client's copy.
      {"AnotherClientsEditReadDuringOurHeldAnswerIsPulledLater",
       {create(ItemKind::event), create(ItemKind::todo), create(ItemKind::card), pause(1500),
        fault(Fault::hold_after, "PUT", 2500), update(0), other_first(0), create(ItemKind::event), {.op = Op::sync},
        pause(2500), fault(Fault::hold_after, "PUT", 2500), update(1), other_first(1), create(ItemKind::todo),
        {.op = Op::sync}, pause(2500), card_fault(Fault::hold_after, "PUT", 2500), update(2), other_first(2, true),
        create(ItemKind::card), {.op = Op::sync}, pause(2500)}, false},
      // The same unsettled moves, then a pass before any edit: the old calendar no longer lists the items, which
      // live on where the moves took them. Their rows must go there, not be dropped as stale, so that the user's
      // deletes meet the other client's copies and give way.
      {"AnItemAnUnsettledMoveCarriedOffIsPlacedWhereItWent",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500),
        {.op = Op::other_edit, .item = 0, .unreadable = true}, {.op = Op::other_edit, .item = 1},
        fault(Fault::refuse_5xx_after, "MOVE"), {.op = Op::move, .item = 0}, pause(500),
        fault(Fault::refuse_5xx_after, "MOVE"), fault(Fault::refuse_5xx, "GET"), fault(Fault::refuse_5xx, "GET"),
        fault(Fault::refuse_5xx, "GET"), fault(Fault::refuse_5xx, "GET"), {.op = Op::move, .item = 1},
        {.op = Op::sync}, remove(0), remove(1)}, false},
      // A card's edit, then its delete, refused for now (every try answered 503): the row holds no ETag of its own,
      // only the version the edit was made on. Another client edits the card before the pass sends the delete
      // again, which must go under that version and meet their edit, never delete it unread.
      {"ACardDeleteSentAgainGoesUnderTheVersionItWasMadeOn",
       {create(ItemKind::card), pause(1500), card_fault(Fault::refuse_5xx, "PUT"), card_fault(Fault::refuse_5xx, "PUT"),
        card_fault(Fault::refuse_5xx, "PUT"), card_fault(Fault::refuse_5xx, "PUT"), update(0), pause(2500),
        card_fault(Fault::refuse_5xx, "DELETE"), card_fault(Fault::refuse_5xx, "DELETE"),
        card_fault(Fault::refuse_5xx, "DELETE"), card_fault(Fault::refuse_5xx, "DELETE"), remove(0), pause(2500),
        {.op = Op::fault, .item = 0, .fault = Fault::other_first, .method = "DELETE", .cards = true}, {.op = Op::sync},
        pause(1500)},
       false, a_card_delete_met_412()},
      // A create the server carries out without ever answering, its sender killed: after the restart the pass finds
      // the text it sent landed (never another client's copy), and writes over that version or, sending the card's
      // create again, meets 412 over it.
      {"ACreateWhoseAnswerWasLostIsFoundLandedWhenSentAgain",
       {fault(Fault::hang_after, "PUT"), create(ItemKind::event), kill(600), {.op = Op::sync}, pause(500),
        fault(Fault::hang_after, "PUT"), create(ItemKind::todo), kill(600), {.op = Op::sync}, pause(500),
        card_fault(Fault::hang_after, "PUT"), create(ItemKind::card), kill(600), {.op = Op::sync}, pause(500)},
       false, creates_found_landed(3)},
      // Another client's edit of the second card moves the book's version on, so the pass lists the book while the
      // first card's edit is held before the server takes it; the cards the pull fetches are read then, their answer
      // held until after the edit's answer left the card clean. The card stays as the edit made it (its stamp is
      // newer than the pull's read) and the next edit goes over it, never meeting its own first edit as another's.
      {"APullThatReadACardBeforeItsEditLandedLeavesTheEdit",
       {create(ItemKind::card), create(ItemKind::card), pause(1500), {.op = Op::other_edit, .item = 1},
        card_fault(Fault::hold_before, "PUT", 2500),
        {.op = Op::fault, .fault = Fault::hold_after, .method = "REPORT", .cards = true, .ms = 4000, .after = 1}, update(0),
        {.op = Op::sync}, update(0), pause(1000)},
       false},
      // Another client deletes each item while the answer to the user's edit of it is held: the server took the
      // edit, then the delete. The pass the user asks for meanwhile lists the collection without the item and keeps
      // its row, whose push is on its way; the answer then leaves the row clean. The delete must still be taken by
      // the next pass, not listed clean for good (the collection's version was stored over the row kept).
      {"AnItemDeletedByAnotherClientWhileItsEditsAnswerWasHeldGoesWithTheNextPass",
       {create(ItemKind::card), create(ItemKind::event), create(ItemKind::todo), pause(1500),
        card_fault(Fault::hold_after, "PUT", 1500), update(0), pause(300), {.op = Op::other_edit, .item = 0, .other = Other::remove},
        {.op = Op::sync}, pause(1500),
        fault(Fault::hold_after, "PUT", 1500), update(1), pause(300), {.op = Op::other_edit, .item = 1, .other = Other::remove},
        {.op = Op::sync}, pause(1500),
        fault(Fault::hold_after, "PUT", 1500), update(2), pause(300), {.op = Op::other_edit, .item = 2, .other = Other::remove},
        {.op = Op::sync}, pause(1500)},
       false},
      // Another client moves the items to the other calendar and edits them there; the user's edits, made at the old
      // place, meet 412 then 404 there. They must go to where the items went and give way to the other client's
      // copies there, the items listed once (the edits were once held as refused at the old place, the moved
      // copies listed beside them). The first edit's PUT is held, so that the second, queued for the old place,
      // meets 404 there once the first has taken the rows away (which once cleared them as stale copies).
      {"AnEditAfterAnotherClientsMoveAndEditGivesWayWhereTheItemWent",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500), {.op = Op::other_edit, .item = 0, .other = Other::move},
        {.op = Op::other_edit, .item = 0}, {.op = Op::other_edit, .item = 1, .other = Other::move},
        {.op = Op::other_edit, .item = 1}, fault(Fault::hold_before, "PUT", 800), update(0), update(0),
        fault(Fault::hold_before, "PUT", 800), update(1), update(1), pause(2500)}, false},
      // The same moves, unchanged, while the calendars refuse the searches that find where the items went: the edits
      // wait and follow them once an answer comes, never held as refused at the old place.
      {"AnEditWhoseMovedItemCannotBeFoundYetFollowsItLater",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500), {.op = Op::other_edit, .item = 0, .other = Other::move},
        {.op = Op::other_edit, .item = 1, .other = Other::move}, fault(Fault::refuse_5xx, "REPORT"),
        fault(Fault::refuse_5xx, "REPORT"), fault(Fault::refuse_5xx, "REPORT"), fault(Fault::refuse_5xx, "REPORT"),
        update(0), update(1), pause(3000)}, false},
      // The user deletes items another client has just moved: one unchanged, one the other client changed there too,
      // and one it also copied beside itself. Each delete finds its item gone from where its rows stood and is done;
      // the copies the other client's moves left are items of their own, listed where they are, never deleted (the
      // delete once searched the other calendars and removed a copy there as the item).
      {"ADeleteAfterAnotherClientsMoveReachesTheItemOrGivesWay",
       {create(ItemKind::todo), create(ItemKind::event), create(ItemKind::todo), create(ItemKind::event), pause(1500),
        {.op = Op::other_edit, .item = 0, .other = Other::move}, remove(0),
        {.op = Op::other_edit, .item = 1, .other = Other::move}, remove(1),
        {.op = Op::other_edit, .item = 2, .other = Other::move}, {.op = Op::other_edit, .item = 2}, remove(2),
        {.op = Op::other_edit, .item = 3, .other = Other::move}, {.op = Op::other_edit, .item = 3, .other = Other::copy},
        remove(3), pause(1500)},
       false, copies_outlive_the_delete()},
      // Another client deletes items; the user's edits meet 412 then 404 and are held as refused, told. The other
      // client then restores each at its old address, and moves four of them to the other calendar: two before any
      // pull saw them back, two once a pull took the copy at the address. The refused rows give way to the server's
      // copies and follow the moves, each item listed once (the refused rows once stayed at the old place beside the
      // moved copies, and over the copies restored there).
      {"AnEditRefusedAsGoneGivesWayToTheCopyBroughtBack",
       {create(ItemKind::todo), create(ItemKind::event), create(ItemKind::todo), create(ItemKind::event),
        create(ItemKind::todo), create(ItemKind::card), pause(1500), other(0, Other::remove), update(0),
        other(1, Other::remove), update(1), other(2, Other::remove), update(2), other(3, Other::remove), update(3),
        other(4, Other::remove), update(4), other(5, Other::remove), update(5), pause(1500), other(0, Other::restore),
        other(0, Other::move), other(1, Other::restore), other(1, Other::move), other(2, Other::restore),
        other(3, Other::restore), other(4, Other::restore), other(5, Other::restore), {.op = Op::sync}, pause(500),
        other(2, Other::move), other(3, Other::move), {.op = Op::sync}, pause(1500)},
       false, refused_as_gone_then_restored(6)},
      // An occurrence's edit meets 412 over another client's copy of the series that cannot be read, and is held;
      // that client then deletes the series, and the user too, whose DELETE finds it gone. The series leaves with
      // every row of it: the occurrence's held edit (once left behind, its hold cleared by the delete's in-flight
      // mark) was sent two minutes on as a create, the series the user deleted back on the server.
      {"ADeletedSeriesTakesItsHeldOccurrenceEditWithIt",
       {create(ItemKind::series), pause(1500), {.op = Op::other_edit, .item = 0, .unreadable = true},
        {.op = Op::exception, .item = 0, .occurrence = 1}, pause(500),
        {.op = Op::other_edit, .item = 0, .other = Other::remove}, remove(0), pause(500)},
       false, a_delete_found_gone_after_a_412()},
      // The user deletes an item while its edit, which met 404 where another client had moved it from, is still
      // looking for it (the read after the 412 held): the edit's rows follow the item to where it went before the
      // delete's turn comes, and the delete must go there too and remove our copy, never give way to it as another
      // client's from the place the rows have left. Where a pass lists the moved copy at its new place first (the
      // to-do's, pulled after the event's edit), that copy is another row, no item's to follow: the delete is done
      // where its rows stood, and the copy stays listed where it is.
      {"ADeleteWhileItsEditFollowsTheMovedItemGoesWhereTheRowsWent",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500),
        {.op = Op::other_edit, .item = 0, .other = Other::move}, {.op = Op::other_edit, .item = 1, .other = Other::move},
        fault(Fault::hold_before, "GET", 1500), update(0), remove(0), pause(2500),
        fault(Fault::hold_before, "GET", 1500), update(1), remove(1), pause(2500)},
       false, deleted_where_moved(1)},
      // Another client imports one resource holding two events; the user edits one while the server holds that
      // write, and the other at once: the second write waits for the first and goes over the version it left (it
      // once went beside it under the same version, met it as another client's copy, and the edit was lost to it).
      {"EditsOfTwoEventsSharingAResourceGoOneAfterTheOther",
       {other(0, Other::import), {.op = Op::sync}, fault(Fault::hold_before, "PUT", 800), update(0), update(1),
        pause(1500), update(1), update(0), pause(500)},
       false, puts_of_delivered("import-0.ics", 4, false)},
      // Another client imports one resource holding two events; the user edits one while the server holds that
      // write, then the other, then moves the first out and edits it where it went. The move writes the source again
      // in its turn with the other event's write, each over the version the one before it left (beside it under the
      // same version, either met the other as another client's copy and its edit was lost), and the moved copy, put
      // there by our own PUT, is the version the next edit goes over.
      {"AMoveOutOfASharedResourceTakesItsTurnWithTheOtherEventsWrite",
       {other(0, Other::import), {.op = Op::sync}, fault(Fault::hold_after, "PUT", 800), update(1), update(0),
        {.op = Op::move, .item = 1}, update(1), pause(1500)},
       false, puts_of_delivered("import-0.ics", 3, false)},
      // The user edits one event of an imported resource of two; another client copies the resource into the other
      // calendar and deletes it where it was; the user deletes the event there. The rewrite of the resource without it
      // meets 412 with nothing at the address: the delete is done, as a DELETE answered 404 is, and no conflict is
      // told over the copy elsewhere, which holds the user's own edit.
      {"ADeleteInASharedResourceAnotherClientRemovedIsDone",
       {other(0, Other::import), {.op = Op::sync}, update(0), pause(500), other(0, Other::copy_elsewhere),
        other(0, Other::remove), remove(0), pause(1000)},
       false, put_of_delivered_met_nothing("import-0.ics")},
      // Another client edits one event of an imported resource of two, and the user deletes the other: the rewrite
      // without it meets 412 over their copy, whose part of the deleted event is still ours. The delete goes onto that
      // copy, their edit kept, and the user's edit of their event made next goes over it (the delete was once refused
      // and the event brought back, though no one else had touched it).
      {"ADeleteInASharedResourceGoesOntoAnotherClientsEditOfTheOtherEvent",
       {other(0, Other::import), {.op = Op::sync}, other(1, Other::edit), remove(0), pause(1000), {.op = Op::sync},
        update(1), pause(1000)},
       false, puts_of_delivered("import-0.ics", 3, true)},
      // The same delete made after an edit of the event that failed for now (503): the edit's row keeps the text of
      // the version it was made on, which tells another client's edit of the other event from one of this event (the
      // delete once gave way to it, seed 93112).
      {"ADeleteAfterAnUnsentEditInASharedResourceGoesOntoAnotherClientsEditOfTheOtherEvent",
       {other(0, Other::import), {.op = Op::sync},
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "PUT", .times = 4}, update(0), pause(300),
        other(1, Other::edit), remove(0), pause(1500), {.op = Op::sync}, update(1), pause(1000)},
       false, puts_of_delivered("import-0.ics", 3, true)},
      // Another client edits one event of an imported resource of two, and the user edits the other: the write meets
      // 412 over their copy, whose part of the user's event is still the text the edit was made on. The edit goes onto
      // that copy, their edit kept (it was once told a conflict, the user's edit lost to their copy).
      {"AnEditInASharedResourceGoesOntoAnotherClientsEditOfTheOtherEvent",
       {other(0, Other::import), {.op = Op::sync}, other(1, Other::edit), update(0), pause(1000), {.op = Op::sync},
        update(1), pause(1000)},
       false, puts_of_delivered("import-0.ics", 3, true)},
      // The user's edit of one event of an imported resource fails for now (503), and the user then edits the other:
      // that write carries the first event's part as the server holds it, never its unsent edit (which once reached
      // the server inside it, decided by no push of its own), and the first event's own push sends its edit after it.
      {"AWriteOfASharedResourceCarriesTheServersPartOfAnotherEventsUnsentEdit",
       {other(0, Other::import), {.op = Op::sync},
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "PUT", .times = 4}, update(1), pause(300), update(0),
        pause(2500)},
       false, wrote_beside_then("import-0.ics", "i0-v1", "i1-v0", "i1-v1")},
      // The user's edit of one event of an imported resource lands answered with no ETag, and every read of its
      // version fails; the edit of the other event then meets 412 over that write of ours, which carried the whole
      // resource: it goes over it, never told as a conflict with the other event's edit lost.
      {"AWriteOfASharedResourceAnsweredWithoutAVersionIsOursForTheOtherEvent",
       {other(0, Other::import), {.op = Op::sync}, fault(Fault::no_etag_after, "PUT"),
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 4}, update(0), update(1), pause(1500)},
       false, puts_of_delivered("import-0.ics", 3, true)},
      // Another client edits one event of an imported resource of two; the user's edit of the other meets 412 and its
      // read is cut (held out of date), then the user's edit of theirs meets 412 over their copy. The pull after that
      // conflict reads the held edit's copy as theirs and gives way: that conflict is told too (it once went untold, and
      // the next write of the resource carried the server's part over the edit).
      {"AHeldEditOfASharedResourceGivingWayInTheConflictsPullIsTold",
       {other(0, Other::import), {.op = Op::sync}, other(1, Other::edit), fault(Fault::cut, "GET"), update(0),
        update(1), pause(1500)},
       false, reads_after_a_412(2, 200)},
      // An edit lands answered with no ETag, and another client writes the event just before the read that asks for
      // the version: that version is theirs, not the edit's, and the next edit never goes over it unread (the conflict
      // is told and their copy kept).
      {"AVersionReadBackAfterAnotherClientsWriteIsNotOurs",
       {create(ItemKind::event), pause(1500), fault(Fault::no_etag_after, "PUT"),
        {.op = Op::fault, .item = 0, .fault = Fault::other_first, .method = "GET"}, update(0), pause(500), update(0),
        pause(1000)},
       false},
      // The user answers an invitation another client has changed since the pass read it: the answer goes onto their
      // copy after its 412; the user's edit made next goes over that answer, never under the version it replaced
      // (where it once met the answer as another client's copy and was lost to it).
      {"AnEditAfterAnAnswerOnAnotherClientsCopyGoesOverTheAnswer",
       {other(0, Other::invite), {.op = Op::sync}, other(0, Other::edit),
        {.op = Op::answer, .item = 0, .partstat = "ACCEPTED"}, update(0), pause(1000),
        {.op = Op::answer, .item = 0, .partstat = "DECLINED"}, pause(500)},
       false, puts_of_delivered("invite-0.ics", 3, true)},
      // Another client copies each item into the other calendar, and the user moves the item there: that calendar
      // then holds the UID twice, under two names. The row stays on our own copy at every pass, and the user's
      // delete removes it, never the other client's copy (each pass once moved the row from one to the other).
      {"ADeleteBesideAnotherClientsCopyOfTheUidInTheSameCalendarRemovesOurs",
       {create(ItemKind::event), create(ItemKind::series), pause(1500), other(0, Other::copy_elsewhere),
        other(1, Other::copy_elsewhere), {.op = Op::sync}, {.op = Op::move, .item = 0}, {.op = Op::move, .item = 1},
        {.op = Op::sync}, {.op = Op::sync}, remove(0), remove(1), pause(1500)},
       false, ours_deleted_beside_a_copy(2)},
      // The user answers an invitation whose edit is still unsent (its push failed for now): the row stands on the
      // version the edit was made on, and the answer goes over it (it once went out as a create, If-None-Match *,
      // where the program had written under an ETag).
      {"AnAnswerBesideAnUnsentEditGoesOverTheVersionTheRowStandsOn",
       {other(0, Other::invite), {.op = Op::sync}, {.op = Op::answer, .item = 0, .partstat = "ACCEPTED"}, pause(300),
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "PUT", .times = 4}, update(0), pause(1500),
        {.op = Op::answer, .item = 0, .partstat = "TENTATIVE"}, pause(1500)},
       false, puts_of_delivered("invite-0.ics", 6, false)},
      // The user's edit of an invitation lands answered with no ETag (every read back of it refused), then the user
      // answers: the answer, sent over the version the edit was made on, meets 412 and goes onto that copy of ours
      // (read, never created over), and the edit made next goes over the answer (it once went under the version the
      // answer replaced, met the answer and told it as another client's).
      {"AnEditAfterAnAnswerOverOurEditAnsweredWithoutAnEtagGoesOverTheAnswer",
       {other(0, Other::invite), {.op = Op::sync}, fault(Fault::no_etag_after, "PUT"),
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 4}, update(0), pause(2500),
        {.op = Op::answer, .item = 0, .partstat = "ACCEPTED"}, update(0), pause(500)},
       false, puts_of_delivered("invite-0.ics", 3, true)},
      // The user's answer lands and its connection drops, and a pass the user asked for stores that landed answer
      // while the transport sends it again: the resend meets 412 over the copy of ours and goes over it. The rows the
      // pass wrote stand on the version that last write went over, so they take the one it landed, and the edit made
      // next goes over the answer (it went under the version the answer replaced, met the answer and told it as
      // another client's, seed 121310).
      {"AnEditAfterAnAnswerWhoseLandingAPassStoredGoesOverTheAnswer",
       {other(0, Other::invite), {.op = Op::sync}, pause(300), fault(Fault::drop_after, "PUT"),
        fault(Fault::hold_before, "GET", 3000),
        {.op = Op::answer, .item = 0, .beside_pass = true, .partstat = "TENTATIVE"}, update(0), pause(1500),
        {.op = Op::sync}},
       false, landing_listed_before_its_resend_landed("invite-0.ics")},
      // Another client puts an earlier text of an event back and moves it to the other calendar; the user's edit is
      // held on its way and the user deletes the event meanwhile. The edit meets nothing at the old address and the
      // deleted rows follow the event onto the moved copy, another client's, where the delete meets 412 and gives
      // way: the event is listed with their text (the rows once took that copy's ETag with the user's edit, listed
      // clean over a text the server never held, seed 121310).
      {"ADeleteBehindAnEditThatFollowsAnotherClientsMovedCopyGivesWayToIt",
       {create(ItemKind::event), pause(1000), update(0), pause(1000), other(0, Other::undo), other(0, Other::move),
        fault(Fault::hold_before, "PUT", 1500), update(0), pause(300), remove(0), pause(2500), {.op = Op::sync},
        pause(500)}},
      // Another client imports two events in one resource; the user's edit of the first lands with its answer never
      // coming, the edit of the second made meanwhile; another client then leaves the second's part unreadable, and
      // the program is killed. After the restart the first's resend carries the second's part as the server holds it
      // and meets 412 over that very text: landed. The second's edit stays on the version it was made on, so that
      // its own write meets their change (it was moved onto the landed version, and went over their change of its
      // part unread, seed 121123).
      {"ASharedResourcesResendLandedOverAnUnreadablePartLeavesThatItemsEditOnItsBase",
       {other(0, Other::import), {.op = Op::sync}, pause(300), fault(Fault::hang_after, "PUT"), update(0), update(1),
        {.op = Op::other_edit, .item = 1, .unreadable = true}, kill(300), pause(2500), {.op = Op::sync},
        {.op = Op::sync}}},
      // Another client imports two events in one resource; the user's edit of the first lands answered 500 and every
      // send after it meets 503, then another client changes the second event, and the server refuses the edit's next
      // send for good (403). The copy's part of the first event is the edit: it landed, and the refusal lost nothing
      // (a 403 was told for an edit the server held, the copy judged whole, seed 122027).
      {"ASharedResourcesEditRefusedForGoodAfterItLandedIsNotTold",
       {other(0, Other::import), {.op = Op::sync}, pause(300), fault(Fault::refuse_5xx_after, "PUT"),
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "PUT", .times = 4}, update(0), pause(1500),
        other(1, Other::edit), {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .status = 403},
        {.op = Op::sync}, pause(500), {.op = Op::sync}}},
      // The user answers and edits an invitation, another client moves it to the other calendar, and the user answers
      // again before a pass sees the move: the answer meets 412 with nothing at the old address, follows the item as
      // an edit does and lands on the copy where it went (it was once told failed, the item on the server as answered).
      {"AnAnswerAfterAnotherClientsMoveFollowsTheInvitation",
       {other(0, Other::invite), {.op = Op::sync}, {.op = Op::answer, .item = 0, .partstat = "DECLINED"}, update(0),
        pause(1000), other(0, Other::move), {.op = Op::answer, .item = 0, .partstat = "DECLINED"}, pause(1000)},
       false, all_of({put_of_delivered_met_nothing("invite-0.ics"), puts_of_delivered("invite-0.ics", 4, true)})},
      // The same after another client deleted the invitation: nothing is left to follow, the answer is told failed and
      // the item never comes back.
      {"AnAnswerAfterAnotherClientsDeleteIsToldFailed",
       {other(0, Other::invite), {.op = Op::sync}, {.op = Op::answer, .item = 0, .partstat = "DECLINED"}, update(0),
        pause(1000), other(0, Other::remove), {.op = Op::answer, .item = 0, .partstat = "DECLINED"}, pause(1000)},
       false, nothing_written_after_gone("invite-0.ics")},
      // The user's edits are refused for good (403), then another client moves each item to the other calendar (the
      // to-do the user had moved first, so it goes the other way). Each refused edit follows its item, listed once
      // with the user's text and its refusal (it once stayed where the item was, dirty and never sent again, the
      // moved copy listed beside it); the user's next change of the event goes where it went, over the moved copy.
      {"AnEditRefusedForGoodFollowsTheItemAnotherClientMoved",
       {create(ItemKind::event), create(ItemKind::series), create(ItemKind::todo), pause(1500),
        {.op = Op::move, .item = 2}, pause(1500),
        {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .times = 3, .status = 403}, update(0),
        update(1), update(2), pause(1000), other(0, Other::move), other(1, Other::move), other(2, Other::move),
        {.op = Op::sync}, pause(1500), update(0), {.op = Op::sync}, pause(1500)},
       false, refused_then_moved(3, 1)},
      // The same where the calendar the items went to refuses the UID search: the pass looks for each before it lists
      // that calendar and finds nothing; once it has listed the copies there, the next pass looks again and the edits
      // follow (they once stayed where the items were for good, each UID listed twice, seed 115185).
      {"AnEditRefusedForGoodFollowsTheItemMovedWhereTheSearchIsRefused",
       {server(ServerMode::home_calendar_refuses_uid_search), create(ItemKind::event), create(ItemKind::todo),
        pause(1500), {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .times = 2, .status = 403},
        update(0), update(1), pause(1000), other(0, Other::move), other(1, Other::move), {.op = Op::sync},
        {.op = Op::sync}, pause(1500), update(0), {.op = Op::sync}, pause(1500)},
       false, refused_then_moved(2, 1)},
      // The user edits both events of an imported resource, another client moves the resource to the other calendar,
      // and the user edits the first event again: its write meets nothing at the old address and follows the resource,
      // the other event's rows along, so that the write there carries both (it once carried the first event alone).
      {"AnEditFollowingAMovedSharedResourceCarriesTheOtherEvent",
       {other(0, Other::import), {.op = Op::sync}, update(1), update(0), pause(1000), other(0, Other::move), update(0),
        pause(1500)},
       false, all_of({put_of_delivered_met_nothing("import-0.ics"), puts_of_delivered("import-0.ics", 4, true)})},
      // Another client copies an event into the other calendar under another name; the user's edit lands with its
      // answer lost (500), and the other client moves the event beside its copy before the transport sends the edit
      // again: that send meets 412, the resource gone (the UID search refused there), and the edit gives way to the
      // copy. The event's own resource, holding the edit, is then the one listed there, never the copy (the copy once
      // stood in for it for good, seed 116488).
      {"AnEditGivingWayToACopyLeavesTheItemsOwnResourceListedWhereItWent",
       {server(ServerMode::home_calendar_refuses_uid_search), {.op = Op::server, .mode = ServerMode::versions_of_members},
        create(ItemKind::event), pause(1500), other(0, Other::copy_elsewhere), {.op = Op::sync},
        fault(Fault::refuse_5xx_after, "PUT"), fault(Fault::hold_before, "PUT", 1500), update(0), pause(300),
        other(0, Other::move), pause(2000), {.op = Op::sync}, {.op = Op::sync}, pause(1000)},
       false, landed_unanswered_then_gone()},
      // The same calendar holds another client's import of the event, listed as an event of its own, when the other
      // client moves the event there while the user's edit of it is held on its way: the edit meets 412 then 404, and
      // the event is found where it went though a row of its UID is listed there already, the edit landing on it (it
      // once gave way to the imported copy, told refused, the moved event listed beside it with the older text).
      {"AnEditFollowsItsItemMovedBesideAListedCopyWhereTheSearchIsRefused",
       {server(ServerMode::home_calendar_refuses_uid_search), create(ItemKind::event), pause(1500),
        other(0, Other::copy_elsewhere), {.op = Op::sync}, fault(Fault::hold_before, "PUT", 1500), update(0),
        pause(300), other(0, Other::move), pause(2500), {.op = Op::sync}, {.op = Op::sync}},
       false, landed_in_untold("home", "i0-v1")},
      // Another client moves an event while the user's edit of it is held on its way, and the user edits it twice more
      // meanwhile: the held write meets 412 then 404 and follows the event, and the edits queued behind it, made for
      // the old address, go where the event went (each was once sent to the old address, met 412 then 404 and was
      // counted a failure, seed 129492). The same for a series and a to-do.
      // An item's create is stored and answered 500, and another client moves the item to the other calendar: the
      // transport hands the 500 to the push, and the next pass finds the item where it went (the transport's resend
      // once stored a second copy at the old address, seed 133196; a look at the address before it only made the
      // window small). Without the move, the pass finds the text sent at the address and writes over that version,
      // never a create again.
      {"ACreateAnswered500IsNotSentAgainToTheAddressAnotherClientMovedItFrom",
       {fault(Fault::refuse_5xx_after, "PUT"), create(ItemKind::todo), other(0, Other::move), pause(1000),
        {.op = Op::sync}, pause(500), {.op = Op::sync}},
       false, moved_after_a_create_answered(500)},
      {"AnEventsCreateAnswered500IsNotSentAgainToTheAddressAnotherClientMovedItFrom",
       {fault(Fault::refuse_5xx_after, "PUT"), create(ItemKind::event), other(0, Other::move), pause(1000),
        {.op = Op::sync}, pause(500), {.op = Op::sync}},
       false, moved_after_a_create_answered(500)},
      // The same create answered 500, and the user edits the item before the next pass, after another client moved
      // it: the edit's own push looks where the create went, as the pass does, and goes there (it once sent a create
      // again to the emptied address, leaving the item on the server twice). For a to-do, an event and a series.
      {"AnEditAfterACreateAnswered500GoesWhereAnotherClientMovedTheToDo",
       edited_after_a_moved_create_answered_500(ItemKind::todo),
       false, moved_after_a_create_answered(500)},
      {"AnEditAfterACreateAnswered500GoesWhereAnotherClientMovedTheEvent",
       edited_after_a_moved_create_answered_500(ItemKind::event),
       false, moved_after_a_create_answered(500)},
      {"AnEditAfterACreateAnswered500GoesWhereAnotherClientMovedTheSeries",
       edited_after_a_moved_create_answered_500(ItemKind::series),
       false, moved_after_a_create_answered(500)},
      // The same for an edit of one occurrence of the series, which the series' own push sends.
      {"AnOccurrencesEditAfterACreateAnswered500GoesWhereAnotherClientMovedTheSeries",
       edited_after_a_moved_create_answered_500(ItemKind::series, {.op = Op::exception, .item = 0, .occurrence = 1}),
       false, moved_after_a_create_answered(500)},
      // Of an imported resource of two events, the user moves the first to the other calendar: its copy there is
      // stored and answered 500, and another client then moves the whole resource there. The move reads the target,
      // finds its copy, and goes on to write the source without the event (it once gave up, told failed, leaving its
      // copy at the target, and the other client's move put the event there a second time, seed 143188).
      {"AMoveOutOfAResourceWhoseCopyWasAnswered500GoesOnToItsSource",
       {other(0, Other::import), {.op = Op::sync}, pause(300), fault(Fault::refuse_5xx_after, "PUT"),
        {.op = Op::move, .item = 0}, pause(300), other(1, Other::move), pause(500), {.op = Op::sync}, pause(500),
        {.op = Op::sync}},
       false, moved_after_a_create_answered(500)},
      // A create stored with its connection closed before the answer, and another client moves the item before the
      // transport's send again lands (the server holds that send a while): the create is stored a second time at the
      // emptied address. Still open: the transport sends a create with no answer again, 250 ms later, without the
      // look the pass takes.
      {"ACreateLeftWithoutAnAnswerIsNotSentAgainToTheAddressAnotherClientMovedItFrom",
       {fault(Fault::drop_after, "PUT"), fault(Fault::hold_before, "PUT", 1500), create(ItemKind::todo), pause(300),
        other(0, Other::move), pause(2500), {.op = Op::sync}, pause(500), {.op = Op::sync}},
       true, moved_after_a_create_answered(0)},
      // Of an imported resource of two events, the user's edit of the second is refused for good; another client
      // edits the first, which the user then moves to the other calendar, our rewrite leaving the second alone there.
      // The user deletes the second, whose rows still stand on the version before both: the DELETE meets 412 over our
      // own rewrite, the item's part in it as the user's edit found it, and goes again under that version (it was
      // once held a conflict, the event brought back and the delete lost, seed 137463).
      {"ADeleteRefusedOverOurOwnRewriteOfItsResourceGoesAgainUnderIt",
       {other(0, Other::import), {.op = Op::sync}, pause(300),
        {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .status = 413}, update(1), pause(500),
        other(0, Other::edit), {.op = Op::sync}, pause(300), {.op = Op::move, .item = 0}, pause(800), remove(1),
        pause(1000), {.op = Op::sync}},
       false, delete_landed_over_own_rewrite("import-0.ics")},
      // Of an imported resource of two events, the user's edit of the second is stored and answered 500, and another
      // client leaves the first unreadable before the transport sends the edit again: that send meets 412 over a copy
      // whose part of the second event is the edit itself. Nothing of the user's was lost: no conflict is told (one
      // was, the edit given up for the server's copy, seed 141319), and the rows, which cannot take a copy the pull
      // cannot read, are held out of date as a landed edit is, no refusal waiting on them.
      {"AnEditLandedAnswered500BesideTheirUnreadableEditOfTheOtherEventIsNoConflict",
       {other(0, Other::import), {.op = Op::sync}, pause(300), fault(Fault::refuse_5xx_after, "PUT"),
        fault(Fault::hold_before, "PUT", 1500), update(1), pause(300),
        {.op = Op::other_edit, .item = 0, .unreadable = true}, pause(2500), {.op = Op::sync}, {.op = Op::sync}},
       false, met_412_over({"i1-v1"})},
      // Of an imported resource of two events, the user edits the first and moves it to the other calendar, our
      // rewrite leaving the second alone there; the user's edit of the second, whose rows stand on the version before,
      // meets 412 over that rewrite, a copy of one event whose text is the one the edit was made on, and goes over it
      // (the copy, no longer one of several items, was judged whole and the edit given up as a conflict, seed 141300).
      {"AnEditOverOurMoveOfTheOtherEventOutOfItsResourceIsWrittenOver",
       {other(0, Other::import), {.op = Op::sync}, pause(300), fault(Fault::hold_before, "PUT", 3000), update(0),
        update(1), fault(Fault::refuse_5xx_after, "PUT"), update(0), other(0, Other::edit),
        {.op = Op::move, .item = 0}, pause(500), update(1), pause(1500), {.op = Op::sync}},
       false, puts_of_delivered("import-0.ics", 3, true)},
      // Of an imported resource of two events, the user's edit of the second lands with its answer lost, another
      // client edits the first, and the user edits the second again before a kill; after the restart the newer edit
      // meets 412 and every read of the copy is refused, so its rows are out of date. The pull's read of the copy
      // finds our earlier text as the second event's part beside their change, and leaves the newer edit to its
      // push, which goes over it (that copy was judged whole and the edit given up as a conflict, seed 141279).
      {"AnOutOfDateEditOverItsLandedTextBesideTheirEditOfTheOtherEventGoesOver",
       {other(0, Other::import), {.op = Op::sync}, pause(300), fault(Fault::hang_after, "PUT"),
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 8}, update(1), pause(300),
        other(0, Other::edit), update(1), kill(200), pause(2500), {.op = Op::sync}, pause(500), {.op = Op::sync}},
       false, landed_after_a_refused_read("import-0.ics")},
      {"ACreateAnswered500ThatLandedIsWrittenOverNotSentAgain",
       {fault(Fault::refuse_5xx_after, "PUT"), create(ItemKind::todo), pause(1000), {.op = Op::sync}, pause(500),
        {.op = Op::sync}},
       false, written_over_the_create_that_landed()},
      {"AnEventsCreateAnswered500ThatLandedIsWrittenOverNotSentAgain",
       {fault(Fault::refuse_5xx_after, "PUT"), create(ItemKind::event), pause(1000), {.op = Op::sync}, pause(500),
        {.op = Op::sync}},
       false, written_over_the_create_that_landed()},
      {"EditsQueuedBehindAWriteThatFollowedTheirEventLeaveTheOldAddressAlone",
       {create(ItemKind::event), pause(1500), fault(Fault::hold_before, "PUT", 2000), update(0), pause(300),
        other(0, Other::move), update(0), update(0), pause(3000), {.op = Op::sync}, pause(1000)},
       false, old_address_left_after_the_follow(1)},
      {"EditsQueuedBehindAWriteThatFollowedTheirSeriesLeaveTheOldAddressAlone",
       {create(ItemKind::series), pause(1500), fault(Fault::hold_before, "PUT", 2000), update(0), pause(300),
        other(0, Other::move), update(0), update(0), pause(3000), {.op = Op::sync}, pause(1000)},
       false, old_address_left_after_the_follow(1)},
      {"EditsQueuedBehindAWriteThatFollowedTheirToDoLeaveTheOldAddressAlone",
       {create(ItemKind::todo), pause(1500), fault(Fault::hold_before, "PUT", 2000), update(0), pause(300),
        other(0, Other::move), update(0), update(0), pause(3000), {.op = Op::sync}, pause(1000)},
       false, old_address_left_after_the_follow(1)},
      // Another client leaves an event unreadable, and the user's move of it is carried out but answered 207, so the
      // program cannot tell where it stands; another client then copies it back into the calendar it left. Listed
      // there only by that unreadable copy, the event's rows go where the move took it and are listed out of date
      // (they once stayed clean at the address the move emptied, the copy's UID holding them there, seed 131124).
      {"AnUnsettledMovesRowsGoWhereItWentThoughAnUnreadableCopyOfTheUidStaysBehind",
       {create(ItemKind::event), pause(1500), {.op = Op::other_edit, .item = 0, .unreadable = true},
        fault(Fault::multi_207_after, "MOVE"), {.op = Op::move, .item = 0}, other(0, Other::copy_elsewhere),
        {.op = Op::sync}, pause(500), {.op = Op::sync}},
       false, listed_out_of_date_in("home")},
      // The same where the user deletes the event before any pass, with and without the copy left behind: the delete
      // meets nothing at the old address and another client's text where the move went, and gives way; the rows given
      // back go there, out of date (they once stayed at the emptied address for good beside the copy, and without it
      // were dropped, the event the server holds no longer listed).
      {"AUserDeleteGivingWayWhereAnUnsettledMoveWentLeavesTheRowsThere",
       {create(ItemKind::event), pause(1500), {.op = Op::other_edit, .item = 0, .unreadable = true},
        fault(Fault::multi_207_after, "MOVE"), {.op = Op::move, .item = 0}, remove(0), pause(1000), {.op = Op::sync},
        pause(500), {.op = Op::sync}},
       false, listed_out_of_date_in("home")},
      {"AUserDeleteGivingWayWhereAnUnsettledMoveWentLeavesTheRowsThereBesideACopyOfTheUid",
       {create(ItemKind::event), pause(1500), {.op = Op::other_edit, .item = 0, .unreadable = true},
        fault(Fault::multi_207_after, "MOVE"), {.op = Op::move, .item = 0}, other(0, Other::copy_elsewhere), remove(0),
        pause(1000), {.op = Op::sync}, pause(500), {.op = Op::sync}},
       false, listed_out_of_date_in("home")},
      // The user edits both events of an imported resource while the server refuses every write (503), and the pass's
      // read of the resource (the other event's part, to carry beside the edit) is refused too. That push ends as a
      // failure for now and the next pass sends it (it was once left marked on its way, every pass holding off for the
      // mark's whole window, seed 116090).
      {"AnEditWhoseSharedResourceCannotBeReadIsSentByTheNextPass",
       {other(0, Other::import), {.op = Op::sync}, {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "PUT", .times = 8},
        update(0), update(1), pause(1500), {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 12},
        {.op = Op::sync}, pause(1000)},
       false, landed_after_a_refused_read("import-0.ics")},
      // Another client edits one event of an imported resource of two, the user's edit of the other goes onto their
      // copy, and the user edits it again before any pass: that write goes under the version the first left and
      // carries their edit (it once carried the other event's older text from its rows, their edit written over).
      {"ASecondEditInASharedResourceAfterOneOntoAnotherClientsCopyCarriesTheirEdit",
       {other(0, Other::import), {.op = Op::sync}, other(1, Other::edit), update(0), pause(300), update(0),
        pause(1000)},
       false, writes_carry_their_edit("import-0.ics", 2)},
      // Another client moves an event and a to-do into the calendar that refuses the UID search while the user's edits
      // of them are held on their way, and a pass lists the moved copies there. The edits meet 412 then 404, told
      // refused as gone, and give way to the copies the program lists where the search is refused (they once stayed
      // at the old place for good, each UID listed twice).
      {"AnEditRefusedAsGoneGivesWayToTheCopyListedWhereTheSearchIsRefused",
       {server(ServerMode::home_calendar_refuses_uid_search), create(ItemKind::event), create(ItemKind::todo),
        pause(1500), {.op = Op::fault, .fault = Fault::hold_before, .method = "PUT", .ms = 2500, .times = 2}, update(0),
        update(1), other(0, Other::move), other(1, Other::move), {.op = Op::sync}, pause(3000), {.op = Op::sync},
        pause(1000)},
       false, searches_refused_after_home_listed(2)},
      // The creates of an event and a to-do land, their answers lost, another client moves each to the other
      // calendar before the transport sends it again, and the user moves each there too: the resent create lands
      // where the item was, and the MOVE meets the moved copy, our own text. The move ends on that copy, the resent
      // one deleted, and the edit made next goes there (the item was once left in both calendars, the edit written
      // to the resent copy).
      {"AMoveOntoTheItemsOwnCopyAnotherClientMovedEndsThere",
       {fault(Fault::drop_after, "PUT"), fault(Fault::hold_before, "PUT", 1000), create(ItemKind::event),
        pause(300), other(0, Other::move), {.op = Op::move, .item = 0}, fault(Fault::drop_after, "PUT"),
        fault(Fault::hold_before, "PUT", 1000), create(ItemKind::todo), pause(300), other(1, Other::move),
        {.op = Op::move, .item = 1}, update(0), update(1), pause(1500)},
       false, moves_ended_on_own_copy(2)},
      // Another client deletes an imported resource of two events; the user's edit of one is told gone, a pass drops
      // the other, and another client puts the resource back (the same text, the same ETag) just before the user
      // deletes the one told gone: the delete reads what the address holds and keeps the other event (a DELETE under the old
      // version once took it along unread).
      {"ADeleteOfAnItemToldGoneKeepsTheOtherItemOfItsRestoredResource",
       {{.op = Op::server, .mode = ServerMode::versions_of_members}, other(0, Other::import), {.op = Op::sync},
        update(0), pause(500), other(0, Other::remove), update(1), pause(500), {.op = Op::sync},
        other(0, Other::restore), remove(1), pause(1500)},
       false, read_again_after_gone("import-0.ics")},
      // Another client copies an event and a series into the other calendar, and the user moves both there: two copies
      // of one UID in one calendar, the items then edited and kept. After every pass each item is listed from its own
      // resource with the user's edit, never from the other client's copy beside it.
      {"AnItemBesideAnotherClientsCopyOfItsUidIsListedFromItsOwnResource",
       {create(ItemKind::event), create(ItemKind::series), pause(1500), other(0, Other::copy_elsewhere),
        other(1, Other::copy_elsewhere), {.op = Op::sync}, {.op = Op::move, .item = 0}, {.op = Op::move, .item = 1},
        {.op = Op::sync}, update(0), update(1), {.op = Op::sync}, {.op = Op::sync}, pause(1500)}},
      // The same edit when another client's edit of the other event left that event unreadable: the copy's part of the
      // user's event still reads and is the text the edit was made on, so the edit goes onto it, their part kept as
      // the server holds it (it was once held out of date over the whole copy and told a conflict, seeds 96350 and
      // 96456). The user's next edit carries their part as the server holds it too, not the other event's older row.
      {"AnEditInASharedResourceGoesOntoAnotherClientsUnreadableEditOfTheOtherEvent",
       {other(0, Other::import), {.op = Op::sync}, {.op = Op::other_edit, .item = 1, .unreadable = true}, update(0),
        pause(1000), update(0), pause(1000)},
       false, all_of({puts_of_delivered("import-0.ics", 3, true), writes_carry_their_edit("import-0.ics", 2)})},
      // An occurrence's edit is refused for good (413) and told, then the user splits the series, which keeps its
      // title: the refusal is the occurrence's edit's, never the split's, made after it and holding the same title.
      {"AnOccurrencesRefusalIsNeverTheLaterSplitsThatKeepsTheTitle",
       {create(ItemKind::series), pause(1500),
        {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .status = 413},
        {.op = Op::exception, .item = 0, .occurrence = 1}, pause(1000), {.op = Op::split, .item = 0}, pause(1500)},
       false, occurrence_write_answered(413)},
      // The user's edit lands with its answer lost; sent again it meets 412 over itself and every read of the copy is
      // refused. Another client then changes the event, keeping the user's edit: once the copy reads it carries what
      // the edit changed over the text it was made on, and is taken as their later change, no conflict told (one was
      // once told for an edit that is on the server).
      {"AnEditLandedUnansweredThatAnotherClientChangedWhileUnreadIsNoConflict",
       {create(ItemKind::event), pause(1500), fault(Fault::drop_after, "PUT"),
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 3}, update(0),
        {.op = Op::pause, .method = "PUT", .ms = 800, .status = 412}, other(0, Other::edit), pause(1000),
        {.op = Op::sync}, {.op = Op::sync}}},
      // The restore of `ADeleteOfAnItemToldGoneKeepsTheOtherItemOfItsRestoredResource`, then the user edits again the
      // event told gone: the edit reads what the address holds and
      // goes onto the restored copy with its own part replaced, the other event kept (a PUT under the old version
      // carrying the edited event alone once dropped the other unread).
      {"AnEditOfAnItemToldGoneKeepsTheOtherItemOfItsRestoredResource",
       {{.op = Op::server, .mode = ServerMode::versions_of_members}, other(0, Other::import), {.op = Op::sync},
        update(0), pause(500), other(0, Other::remove), update(1), pause(500), {.op = Op::sync},
        other(0, Other::restore), update(1), pause(1500)},
       false, read_again_after_gone("import-0.ics")},
      // Another client moves an event and a to-do; the user's edits meet 412 and cannot read the copy (out of date)
      // while a pass lists the moved copies where they went. The user then moves each: the send before the move
      // meets 404, and the edit gives way to the copy listed elsewhere. That refusal ends the edit and is told, though
      // the edit's earlier try had failed only for now (it was once left unsaid, the edit lost, seed 99363).
      {"AnEditGivingWayToTheMovedCopyWhenTheUserMovesItIsTold",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500), other(0, Other::move), other(1, Other::move),
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 8}, update(0), update(1),
        {.op = Op::sync}, pause(2500), {.op = Op::move, .item = 0}, {.op = Op::move, .item = 1}, pause(1000)}},
      // Another client edits an event and a card and undoes each edit before any pass reads it: on a server whose
      // ETags hash the text, the very text and ETag of our create are back, and the user's deletes under that ETag
      // remove nothing of theirs (seed 99021 once took the card's for a delete of their edit unread).
      {"ADeleteUnderOurETagAfterAnotherClientUndidTheirEditIsDone",
       {{.op = Op::server, .mode = ServerMode::versions_of_members}, create(ItemKind::event), create(ItemKind::card),
        pause(1500), other(0, Other::edit), other(1, Other::edit), other(0, Other::undo), other(1, Other::undo),
        remove(0), remove(1), pause(1500)}},
      // Another client edits one event of an imported resource of two, the user's edit of the other goes onto their
      // copy, the user edits that event and moves it out, and edits the first again: each write of ours carried the
      // first event as its rows hold it, so the last goes under the version the move left (the first event's rows
      // once stayed on the version their own write left, and that edit met the move's rewrite as a conflict, seed
      // 99208).
      {"AnEditAfterTheOtherEventsWriteAndMoveOutOfItsResourceGoesUnderTheMovesVersion",
       {other(0, Other::import), {.op = Op::sync}, other(1, Other::edit), update(0), pause(300), update(1), pause(300),
        {.op = Op::move, .item = 1}, pause(300), update(0), pause(1000)},
       false, puts_of_delivered("import-0.ics", 5, true)},
      // `AMoveOntoTheItemsOwnCopyAnotherClientMovedEndsThere` with a pass between the other client's move and the
      // user's: the pass lists the moved copy as a row of the other calendar, clean at its version. That row is the
      // same item and gives way when the move ends there (the item was once left in both calendars, seed 96232).
      {"AMoveOntoItsOwnCopyAPassListedEndsThere",
       {fault(Fault::drop_after, "PUT"), fault(Fault::hold_before, "PUT", 1000), create(ItemKind::event),
        pause(300), other(0, Other::move), {.op = Op::sync}, {.op = Op::move, .item = 0},
        fault(Fault::drop_after, "PUT"), fault(Fault::hold_before, "PUT", 1000), create(ItemKind::todo),
        pause(300), other(1, Other::move), {.op = Op::sync}, {.op = Op::move, .item = 1}, update(0), update(1),
        pause(1500)},
       false, moves_ended_on_own_copy(2)},
      // Another client copies a to-do and an event into the other calendar, a pass lists each copy as an item of its
      // own, the user edits both, and that client then moves each into the calendar holding its copy: two resources of
      // one UID there. The item, the user's edit, is listed there, never the older copy beside it, whichever calendar
      // a pass reads first (the copy once stood for it for good).
      {"AnItemMovedBesideAnotherClientsCopyOfItsUidIsListedWithTheUsersEdit",
       {create(ItemKind::todo), create(ItemKind::event), pause(1500), other(0, Other::copy_elsewhere),
        other(1, Other::copy_elsewhere), {.op = Op::sync}, update(0), update(1), pause(1000), other(0, Other::move),
        other(1, Other::move), {.op = Op::sync}, {.op = Op::sync}, pause(1500)}},
      // The user's answer to an invitation lands though the server answers 500, and the transport's resend of it is
      // refused for good (403): the answer is told failed. The user's edit made next, under the version the answer
      // replaced, meets 412 over that answer's text, which is ours: the edit goes over it, no conflict told (the answer
      // once kept no text to know it by, and the edit was told lost to it, seed 100242).
      {"AnEditAfterAnAnswerToldFailedThatLandedGoesOverTheAnswer",
       {other(0, Other::invite), {.op = Op::sync}, fault(Fault::refuse_5xx_after, "PUT"),
        {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .status = 403},
        {.op = Op::answer, .item = 0, .partstat = "DECLINED"}, update(0), pause(1000)},
       false, puts_of_delivered("invite-0.ics", 4, true)},
      // An event's, a to-do's and a card's edit is carried out under a 500, and the transport's send again is refused
      // for good (403); the read of the copy after the refusal breaks off. Read again, it holds the edit: no failure
      // is told for it (one was once told, the refusal standing on the one read that broke off, seed 100079).
      {"AnEditRefusedForGoodAfterItLandedUnderA500IsNoFailureWhenTheFirstReadBreaksOff",
       [] {
         std::vector<Step> steps{create(ItemKind::event), create(ItemKind::todo), create(ItemKind::card), pause(1500)};
         for (int item = 0; item < 3; ++item) {
           const bool cards = item == 2;
           const auto on = [cards](Fault f, const char* method) {
             return Step{.op = Op::fault, .fault = f, .method = method, .cards = cards,
                         .status = f == Fault::refuse_for_good ? 403 : 0};
           };
           for (const auto& step : {on(Fault::cut, "GET"), on(Fault::refuse_5xx_after, "PUT"),
                                    on(Fault::refuse_for_good, "PUT"), update(item), pause(1000)})
             steps.push_back(step);
         }
         return steps;
       }(),
       false, refusals_read_again(3)},
      // Another client edits an event and a to-do of the user's and stores a second copy of each beside it in the same
      // calendar: the next pass reads both resources of each UID. The row stays on the item's own resource, changed
      // though it is, never on the copy (the copy once took the row when the item's own member was read again
      // beside it, seed 101092).
      {"ARowStaysOnItsOwnChangedResourceBesideASecondCopyOfItsUid",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500), other(0, Other::edit), other(0, Other::copy),
        other(1, Other::edit), other(1, Other::copy), {.op = Op::sync}, {.op = Op::sync}, pause(1500)}},
      // An event's and a card's edit is answered 204 with no ETag, every read back for its version refused, and
      // another client then changes the item into a copy the program cannot read. The pass's send to learn the
      // version meets 412 over that copy: the edit had landed, so nothing is told and the item is listed out of date,
      // never refused (a failure was once told, the unreadable copy judged before the answer, seed 101193).
      {"AnAnsweredEditOvertakenByAnUnreadableCopyIsOutOfDateNotFailed",
       [] {
         std::vector<Step> steps{create(ItemKind::event), create(ItemKind::card), pause(1500)};
         for (int item = 0; item < 2; ++item) {
           const bool cards = item == 1;
           const auto on = [cards](Fault f, const char* method, int times = 1) {
             return Step{.op = Op::fault, .fault = f, .method = method, .cards = cards, .times = times};
           };
           for (const auto& step : {on(Fault::no_etag_after, "PUT"), on(Fault::refuse_5xx, "GET", 6), update(item),
                                    Step{.op = Op::pause, .method = "PUT", .cards = cards, .ms = 100},
                                    Step{.op = Op::other_edit, .item = item, .unreadable = true}, pause(2500),
                                    Step{.op = Op::sync}})
             steps.push_back(step);
         }
         steps.push_back({.op = Op::sync});
         return steps;
       }()},
      // The item is listed with the server's copy in the calendar it was moved to, though that calendar's version is
      // the one stored before the move over it (the pull skipped it, the row kept the ETag of the resource replaced,
      // seed 102508).
      {"AToDoMovedOverByItsOwnLateCreateIsListedUnderTheServersEtag",
       moved_over_by_its_late_create(ItemKind::todo), false, moved_over_a_resource(1)},
      {"AnEventMovedOverByItsOwnLateCreateIsListedUnderTheServersEtag",
       moved_over_by_its_late_create(ItemKind::event), false, moved_over_a_resource(1)},
      // An event's and a to-do's edit is answered 204 with no ETag, and another client moves the item to the other
      // calendar while the reads of its version are refused; a pass lists the moved copy there. The send to learn the
      // version meets 404, and the only copy of the UID is that listed one, holding the edit: the rows give way to it
      // and no failure is told (one was, for an edit the server held, seed 102400).
      {"AnAnsweredEditMovedByAnotherClientAndListedThereIsNotToldFailed",
       {create(ItemKind::event), create(ItemKind::todo), pause(1500), fault(Fault::no_etag_after, "PUT"),
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 4}, update(0), pause(200),
        other(0, Other::move), {.op = Op::sync}, pause(2500), {.op = Op::sync}, fault(Fault::no_etag_after, "PUT"),
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 4}, update(1), pause(200),
        other(1, Other::move), {.op = Op::sync}, pause(2500), {.op = Op::sync}, {.op = Op::sync}}},
      // Another client imports one resource holding two events and copies it whole into the other calendar, and the
      // user moves the first event there before a pass lists the copy: that calendar holds its UID twice, once in the
      // copy beside the other event. The row stays on the item's own resource, the other event is listed from the
      // copy (the copy once took the row, the item's own resource listed by nothing, seed 102465).
      {"ARowMovedBesideACopyOfItsSharedResourceStaysOnItsOwn",
       {other(0, Other::import), {.op = Op::sync}, other(0, Other::copy_elsewhere), {.op = Op::move, .item = 0},
        {.op = Op::sync}, {.op = Op::sync}, pause(1000)}},
      // Another client leaves an event unreadable and moves it while the user's edit of it is on its way; the user
      // deletes it meanwhile. The edit's 412 follows the item to where it went, and the delete, sent there, meets 412
      // over the copy the program cannot read: the event comes back out of date, read again at every pass, never a
      // conflict won by a copy nobody read (seed 102479).
      {"ADeleteRefusedOverAnUnreadableMovedCopyBringsTheItemBackOutOfDate",
       {server(ServerMode::home_refuses_queries), server(ServerMode::versions_of_last_written),
        create(ItemKind::event), pause(1500), fault(Fault::hold_after, "PUT", 1500),
        {.op = Op::other_edit, .item = 0, .unreadable = true}, update(0), pause(200), other(0, Other::move), remove(0),
        pause(2000), {.op = Op::sync}, {.op = Op::sync}},
       false, calendar_deletes_met_412(1)},
      // An event's, a to-do's and a card's edit lands answered with no ETag, and the program is killed while server
      // errors hold back the read of its version. The restart's pass sends it again, which the server refuses for good
      // (415), and every read of the copy after that refusal is answered 503. The copy, read later by the pull, is the
      // edit: no refusal is told and it is not sent again (it was once told for a text the server held, seed 101017).
      {"ARefusalForGoodWhoseCopyCannotBeReadWaitsForThePullsRead", refused_over_unread_copies(true), false,
       refusals_left_unread(3)},
      // The same for a card, and the user edits it again while the refusal's read is refused: that edit, never sent,
      // goes next over the copy (the edit the refusal's resend carried, ours), not lost to it (the hold once took the
      // newer edit for sent, its own push having marked the card already, and dropped the texts: the copy then met it
      // as another client's, a conflict told, seed 118371).
      {"AnEditMadeWhileARefusalsReadIsRefusedGoesOverTheCopyOfOurs",
       {create(ItemKind::card), pause(1500), card_fault(Fault::no_etag_after, "PUT"),
        {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .cards = true, .times = 1, .status = 415},
        {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .cards = true, .times = 6}, update(0),
        {.op = Op::kill, .method = "GET", .cards = true}, pause(300), update(0), pause(3000), {.op = Op::sync},
        {.op = Op::sync}},
       false, refusals_left_unread(1)},
      // The same refusals met by the edit's first send, and another client changes each item after them: the pull's
      // read finds a copy that is not the edit, so each refusal stands and is told with its status, the user's text
      // kept.
      {"ARefusalForGoodWhoseCopyCannotBeReadIsToldOnceTheCopyReadsAnother", refused_over_unread_copies(false), false,
       refusals_left_unread(4)},
      // The same, with another client deleting each item after the refusal: the pull finds no copy, the edit never
      // landed, and each refusal is told.
      {"ARefusalForGoodWhoseCopyCannotBeReadIsToldOnceTheCopyIsGone",
       refused_over_unread_copies(false, Other::remove), false, refusals_left_unread(4)},
      // Another client edits one series (its title kept) and the user splits it; the user splits a second series
      // whose cut is refused for good (403). Each cut is told lost, and the new series the split made is neither on
      // the server nor listed: a split is one action, never left half applied, every later occurrence listed twice
      // (the new series was once created beside their whole series, seed 102160).
      {"ASplitWhoseCutIsToldLostLeavesNoNewSeries",
       {create(ItemKind::series), create(ItemKind::series), pause(1500), other(0, Other::edit),
        {.op = Op::split, .item = 0}, pause(1500),
        {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .status = 403},
        {.op = Op::split, .item = 1}, pause(1500), {.op = Op::sync}},
       false, splits_told_lost(2)},
      // An edit that landed answered with no ETag, then another client's change of the item, then the send to learn
      // its version refused for good: the refusal lost nothing, so nothing is told and the row takes their copy, read
      // at once or, its reads refused, by the pull (the refusal was told for a text the server had held).
      {"ARefusalForGoodOfALandedEditOvertakenByAnotherClientIsNotTold", landed_changed_then_refused(false), false,
       refusals_not_told(3, 200)},
      {"ARefusalForGoodOfALandedEditOvertakenByACopyNotReadIsNotTold", landed_changed_then_refused(true), false,
       refusals_not_told(3, 503)},
      // Another client imports one resource holding two events. The user edits the first and, while that write's
      // answer is held, the second, then the first again; another client edits the second just before that last write.
      // Its 412 meets a copy whose part of the first event is the text of ours that landed: the edit goes onto their
      // copy, no conflict told (one was, the landed text forgotten as the edit's base, seed 103160).
      {"AnEditAfterItsOwnLandedTextGoesOntoAnotherEventsChangeOfTheirResource",
       {server(ServerMode::versions_of_members), other(0, Other::import), {.op = Op::sync},
        fault(Fault::hold_after, "PUT", 1500), update(0), pause(300), update(1), fault(Fault::hold_after, "PUT", 300),
        update(0), other_first(1), pause(3000), {.op = Op::sync}, {.op = Op::sync}}},
      // Another client imports one resource holding two events, the user edits the first, and that client moves the
      // resource whole into the other calendar, which a conflict over a to-do there has pulled alone, listing both; the
      // user's edit of the second event meets the resource gone and gives way to that copy, and the user then moves the
      // first event over from where the program still lists it: the MOVE (its source gone) is answered with an error
      // that leaves it unsettled. The event's row there stands on the resource another client moved, not at the move's
      // address: the pass reads that address, finds nothing, and the row stays on the moved resource (it was once
      // placed at the move's address without a read and dropped as stale, seed 103144).
      {"AnUnsettledMoveIsNotTakenAsLandedByARowOfItsUidStandingElsewhere",
       {server(ServerMode::home_refuses_queries), create(ItemKind::todo), pause(1000), {.op = Op::move, .item = 0},
        {.op = Op::sync}, other(1, Other::import), {.op = Op::sync}, update(1), pause(1000), other(1, Other::move),
        other(0, Other::edit), update(0), pause(1500), update(2), pause(1000), fault(Fault::multi_207_after, "MOVE"),
        {.op = Op::move, .item = 1}, {.op = Op::sync}, {.op = Op::sync}}},
      // As the edit after its own landed text over another event's change above, for an import of two to-dos: the
      // to-do's own landed text stays the newer edit's base (it was forgotten, and a conflict told).
      {"AnEditAfterItsOwnLandedTextGoesOntoAnotherToDosChangeOfTheirResource",
       {server(ServerMode::versions_of_members),
        {.op = Op::other_edit, .kind = ItemKind::todo, .item = 0, .other = Other::import}, {.op = Op::sync},
        fault(Fault::hold_after, "PUT", 1500), update(0), pause(300), update(1), fault(Fault::hold_after, "PUT", 300),
        update(0), other_first(1), pause(3000), {.op = Op::sync}, {.op = Op::sync}}},
      // Another client imports one resource holding two events and edits the second; a pass reads that copy, and its
      // answer is held until the user's delete of the first event, sent meanwhile, is answered. The copy the pass
      // holds is older than the delete: the first event is not listed again, and the server's resource holds the
      // second only, whether or not the user then edits the second (whose write once carried the first back). The
      // delete met 412 and went over the other client's copy, which the second event's row takes with the version
      // the delete left: the edit is made on their text and lands, no conflict told (it was once told one, the row
      // still holding the older text under the older version). The same for two to-dos.
      {"ACopyAPassReadBeforeTheUsersDeleteAnsweredDoesNotBringTheEventBack",
       {other(0, Other::import), {.op = Op::sync}, other(1, Other::edit), {.op = Op::held_pass, .item = 0},
        {.op = Op::sync}},
       false, held_across_own_write("import-0.ics")},
      {"ACopyAPassReadBeforeTheUsersDeleteAnsweredIsNotCarriedByTheNextEdit",
       {other(0, Other::import), {.op = Op::sync}, other(1, Other::edit), {.op = Op::held_pass, .item = 0}, update(1),
        pause(500), {.op = Op::sync}},
       false, held_across_own_write("import-0.ics")},
      // The user's edit of the second event, made on the older text, is refused for good and waits for the user's
      // next change when the delete of the first goes over the other client's copy: that edit stays on the version it
      // was made on, so that the user's next change of it meets their change as a conflict rather than landing on the
      // version the delete left, over their values.
      {"AnUnsentEditOfTheOtherEventStaysOnItsVersionWhenADeleteGoesOverTheirCopy",
       {other(0, Other::import), {.op = Op::sync}, other(1, Other::edit),
        {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .times = 1, .status = 403}, update(1),
        pause(1000), remove(0), pause(1000), update(1), pause(1000), {.op = Op::sync}},
       false, last_put_of_delivered_told_a_conflict("import-0.ics")},
      {"ACopyAPassReadBeforeTheUsersToDoDeleteAnsweredIsNotCarriedByTheNextEdit",
       {{.op = Op::other_edit, .kind = ItemKind::todo, .item = 0, .other = Other::import}, {.op = Op::sync},
        other(1, Other::edit), {.op = Op::held_pass, .item = 0}, update(1), pause(500), {.op = Op::sync}},
       false, held_across_own_write("import-0.ics")},
      // As the refusal of a landed edit overtaken above, with another client's delete of the item after that edit
      // landed: the read after the refusal finds nothing, and the rows follow the delete untold (the refusal was told
      // for a text the server had held).
      {"ARefusalForGoodOfALandedEditDeletedByAnotherClientIsNotTold",
       landed_changed_then_refused(false, Other::remove), false, refusals_not_told(3, 404)},
      // The user edits one occurrence of a series; its write meets a 503 and, while the transport waits to send it
      // again, a pass writes the series' rows anew at the version they stood on. The write lands answered, and every
      // row of the series stands on what landed: the user's next edit of the series goes out under that version, no
      // conflict told over our own text (the rows a pass had written kept the version our write replaced, seed
      // 104430).
      {"ARowAPassWroteAgainDuringAnOccurrencesWriteTakesTheVersionItLanded",
       {create(ItemKind::series), pause(1500), fault(Fault::refuse_5xx, "PUT"),
        {.op = Op::exception, .item = 0, .occurrence = 1}, {.op = Op::sync}, pause(500), update(0), pause(1000),
        {.op = Op::sync}}},
      // The user splits a series and the write that ends it is left unsettled: answered 503 through every retry, or
      // never answered, or answered 503 and the program killed after another client's change. The new series waits
      // for it, pending, never sent; another client changes the series, the cut meets their copy and is told lost,
      // and the new series goes with it, never on the server (it was sent while the cut was unsettled and stayed
      // there beside their whole series, every later occurrence listed twice).
      {"ASplitsNewSeriesWaitsForItsUnansweredCut", split_cut_unsettled(Fault::refuse_5xx, 4, false), false,
       tail_never_sent_beside_a_lost_cut()},
      {"ASplitsNewSeriesWaitsForItsCutNeverAnswered", split_cut_unsettled(Fault::drop_before, 8, false), false,
       tail_never_sent_beside_a_lost_cut()},
      {"ASplitsNewSeriesWaitsForItsUnansweredCutAcrossAKill", split_cut_unsettled(Fault::refuse_5xx, 4, true), false,
       tail_never_sent_beside_a_lost_cut()},
  };
  // Another client imports one resource holding two events (or to-dos), moves it whole into the other calendar and
  // leaves the second item unreadable there; a pass runs while the user's edit of the first, sent to the old address,
  // waits for its answer. The second item's row waits for that edit to follow the resource and goes with it, out of
  // date (it was dropped as stale, and never listed again from a copy that does not read, seed 104495).
  for (const ItemKind kind : {ItemKind::event, ItemKind::todo}) {
    const bool todos = kind == ItemKind::todo;
    out.push_back({todos ? "AToDosRowWaitsForItsResourceSharersEditToFollowWhereAnotherClientMovedIt"
                         : "AnEventsRowWaitsForItsResourceSharersEditToFollowWhereAnotherClientMovedIt",
                   {{.op = Op::other_edit, .kind = kind, .item = 0, .other = Other::import}, {.op = Op::sync},
                    other(1, Other::move), {.op = Op::other_edit, .item = 1, .unreadable = true},
                    fault(Fault::hold_before, "PUT", 1500), update(0), {.op = Op::sync}, pause(2500), {.op = Op::sync}}});
  }
  // Another client leaves a copy of a series the program cannot read; the user's occurrence edit meets 412 over it
  // and is held out of date; the user then splits the series, whose cut meets 412 over that copy too and is told. The
  // split is lost with it: the new series goes unsent, whether the copy stays unreadable or another client's readable
  // change follows (it waited, pending, for ever beside the split told lost, seed 105029).
  for (const bool readable_after : {false, true}) {
    std::vector<Step> steps{create(ItemKind::series), pause(1500), {.op = Op::other_edit, .item = 0, .unreadable = true},
                            {.op = Op::exception, .item = 0, .occurrence = 1}, pause(1000),
                            {.op = Op::split, .item = 0}, pause(2500)};
    if (readable_after) steps.push_back(other(0, Other::edit));
    for (int i = 0; i < 2; ++i) steps.push_back({.op = Op::sync});
    out.push_back({readable_after ? "ASplitToldLostOverAnUnreadableCopyDropsItsNewSeriesOnceTheCopyReads"
                                  : "ASplitToldLostOverAnUnreadableCopyDropsItsNewSeries",
                   std::move(steps), false, tail_never_sent_beside_a_lost_cut()});
  }
  // The user creates an event (or a to-do); the server stores it but its answer never comes, another client moves the
  // item into the other calendar, which searches UIDs or refuses that search, and the program is killed. After the
  // restart the create is sent again only once its UID was looked for: the rows follow the moved copy, and the item is
  // on the server and listed once (the resend went out as a create at the empty old address, seed 105582).
  struct UnansweredCreate {
    const char* name;
    ItemKind kind;
    bool refused;
  };
  for (const auto& [name, kind, refused] :
       {UnansweredCreate{"AnEventsUnansweredCreateFollowsItsMoveIntoAnotherCalendar", ItemKind::event, false},
        UnansweredCreate{"AnEventsUnansweredCreateFollowsItsMoveIntoACalendarRefusingTheUidSearch", ItemKind::event, true},
        UnansweredCreate{"AToDosUnansweredCreateFollowsItsMoveIntoAnotherCalendar", ItemKind::todo, false},
        UnansweredCreate{"AToDosUnansweredCreateFollowsItsMoveIntoACalendarRefusingTheUidSearch", ItemKind::todo, true}}) {
    std::vector<Step> steps;
    if (refused) steps.push_back(server(ServerMode::home_calendar_refuses_uid_search));
    for (const Step& step : {fault(Fault::hang_after, "PUT"), create(kind), pause(500), other(0, Other::move), kill(0),
                             Step{.op = Op::sync}, pause(500), Step{.op = Op::sync}})
      steps.push_back(step);
    out.push_back({name, std::move(steps)});
  }
  // Another client moves a series into the other calendar; the user's occurrence edit, sent to the old address, is
  // cut off unanswered by a kill. After the restart the edit meets 412 there and follows the series; the pass then
  // reads the moved copy. The edit reaches the series where it went (the master's text, taken from that copy, once
  // went out in its place: the edit answered OK, never on the server, seed 106022).
  out.push_back({"AnOccurrencesEditFollowsItsSeriesMovedByAnotherClientAcrossAKill",
                 {create(ItemKind::series), pause(1500), other(0, Other::move), fault(Fault::hold_before, "PUT", 3000),
                  {.op = Op::exception, .item = 0, .occurrence = 1}, kill(300), pause(1500), {.op = Op::sync},
                  pause(500), {.op = Op::sync}}});
  // An event's (or a to-do's) create lands answered with no ETag while server errors hold back every read of its
  // version; another client then leaves a copy the program cannot read, and the user deletes the item. Knowing no
  // version, the delete reads the address first and gives way to their copy, told, rather than deleting it unread
  // (it went out with no If-Match, seed 106507).
  for (const ItemKind kind : {ItemKind::event, ItemKind::todo}) {
    out.push_back({kind == ItemKind::todo ? "AToDosDeleteKnowingNoVersionNeverDeletesAnotherClientsCopyUnread"
                                          : "AnEventsDeleteKnowingNoVersionNeverDeletesAnotherClientsCopyUnread",
                   {fault(Fault::no_etag_after, "PUT"),
                    {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 12}, create(kind),
                    {.op = Op::other_edit, .item = 0, .unreadable = true}, remove(0), pause(2500), {.op = Op::sync},
                    {.op = Op::sync}}});
  }
  // The edits above, moved into a calendar that refuses the UID search: the rows its pass listed stand for the
  // search's answer, and the listed copy holding the edit is that edit landed, no failure told (a 404 was told for an
  // edit the server held, seed 107186).
  for (const FixedCase& landed : std::vector<FixedCase>(out))
    if (std::string_view(landed.name) == "AnAnsweredEditMovedByAnotherClientAndListedThereIsNotToldFailed") {
      std::vector<Step> steps{server(ServerMode::home_calendar_refuses_uid_search)};
      steps.insert(steps.end(), landed.steps.begin(), landed.steps.end());
      out.push_back({"AnAnsweredEditMovedIntoACalendarRefusingTheUidSearchAndListedThereIsNotToldFailed",
                     std::move(steps)});
    }
  // The same move made after the user's edit landed, its answer held back past a kill: the restart's push meets the
  // item gone before any pass has listed the calendar it went to. What an earlier pass listed there predates the move
  // and stands for no answer: the push waits for a pass to list that calendar, where the copy holding the edit is
  // that edit landed (a 404 was told for an edit the server held, seed 120314).
  for (const ItemKind kind : {ItemKind::event, ItemKind::todo})
    out.push_back({kind == ItemKind::todo ? "AToDosEditLandedBeforeAMoveWhereTheSearchIsRefusedIsNotToldGoneUnlisted"
                                          : "AnEventsEditLandedBeforeAMoveWhereTheSearchIsRefusedIsNotToldGoneUnlisted",
                   {server(ServerMode::home_calendar_refuses_uid_search), create(kind), pause(1500),
                    fault(Fault::hold_after, "PUT", 1500), update(0), pause(200), other(0, Other::move), kill(300),
                    pause(2500), {.op = Op::sync}, {.op = Op::sync}}});
  // The user's edit is refused for good and the program is killed while the reads of the server's copy after that
  // refusal meet 503: the refusal was answered, so the text is not sent again after the restart, and the edit stays
  // listed with its refusal, told (it went out again and landed, listed clean, seed 106311).
  out.push_back({"ARefusalForGoodCutByAKillWhileItsCopyIsReadIsNotSentAgain",
                 {create(ItemKind::event), pause(1500),
                  {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .status = 403},
                  {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 6}, update(0),
                  {.op = Op::kill, .method = "PUT", .ms = 700, .status = 403}, pause(2500), {.op = Op::sync},
                  {.op = Op::sync}}});
  // The same for a to-do's edit and a card's, which hold their refusal the same way.
  for (const ItemKind kind : {ItemKind::todo, ItemKind::card}) {
    const bool cards = kind == ItemKind::card;
    out.push_back({cards ? "ACardsRefusalForGoodCutByAKillWhileItsCopyIsReadIsNotSentAgain"
                         : "AToDosRefusalForGoodCutByAKillWhileItsCopyIsReadIsNotSentAgain",
                   {create(kind), pause(1500),
                    {.op = Op::fault, .fault = Fault::refuse_for_good, .method = "PUT", .cards = cards, .status = 403},
                    {.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .cards = cards, .times = 6},
                    update(0), {.op = Op::kill, .method = "PUT", .cards = cards, .ms = 700, .status = 403},
                    pause(2500), {.op = Op::sync}, {.op = Op::sync}}});
  }
  // Another client moves a series into a calendar refusing the UID search, or deletes it; the user splits it twice,
  // the first cut's answer held back past a kill. The cut then meets the series gone from its address. Moved, it is
  // found where it went by reading what changed there since that calendar's last listing, and the split lands there
  // with both new series; deleted, it is found nowhere and told: both new series go with it, told through the one
  // failure (seed 107271's new series, taken for creates lost untold).
  for (const bool deleted : {false, true}) {
    out.push_back({deleted ? "TwoSplitsOfASeriesAnotherClientDeletedGoWithTheirCutToldGone"
                           : "TwoSplitsOfASeriesMovedWhereTheSearchIsRefusedLandWhereItWent",
                   {server(ServerMode::home_calendar_refuses_uid_search), create(ItemKind::series), pause(1500),
                    other(0, deleted ? Other::remove : Other::move), fault(Fault::hold_after, "PUT", 1500),
                    {.op = Op::split, .item = 0}, kill(300), {.op = Op::split, .item = 0}, pause(1500),
                    {.op = Op::sync}, pause(500), {.op = Op::sync}},
                   false,
                   [deleted](const RunResult& r) -> std::string {
                     const bool gone_told = std::any_of(r.told.begin(), r.told.end(), [](const Telling& t) {
                       return t.op == "update" && t.status == 404;
                     });
                     if (deleted) return gone_told ? "" : "no cut was told gone (404)";
                     int created = 0;
                     bool cut_there = false;
                     for (const auto& q : r.requests) {
                       if (q.method != "PUT" || q.status < 200 || q.status > 299) continue;
                       created += q.status == 201 && q.path.starts_with("/dav/home/user/");
                       cut_there = cut_there || (q.status != 201 && q.path.starts_with("/dav/home/user/home/"));
                     }
                     if (gone_told) return "a cut was told gone (404)";
                     if (!cut_there) return "no cut landed where the series went";
                     return created >= 3 ? "" : std::to_string(created) + " creates landed, the series and two new ones expected";
                   }});
  }
  // The user's landed edit of an event and of a to-do another client imported in one resource with a second item,
  // answered with no ETag and every read of it refused for a while, then their move of the resource (and, with
  // `their_change`, their change of its other item), each followed by passes.
  const auto landed_shared_edits_moved = [](std::vector<Step> steps, bool their_change) {
    for (const ItemKind kind : {ItemKind::event, ItemKind::todo}) {
      const int item = kind == ItemKind::event ? 0 : 2;
      std::vector<Step> round{Step{.op = Op::other_edit, .kind = kind, .item = item, .other = Other::import},
                              Step{.op = Op::sync}, fault(Fault::no_etag_after, "PUT"),
                              Step{.op = Op::fault, .fault = Fault::refuse_5xx, .method = "GET", .times = 4},
                              update(item), pause(200), other(item, Other::move)};
      if (their_change) round.push_back(other(item + 1, Other::edit));
      for (const Step& step : {Step{.op = Op::sync}, pause(2500), Step{.op = Op::sync}}) round.push_back(step);
      steps.insert(steps.end(), round.begin(), round.end());
    }
    steps.push_back({.op = Op::sync});
    return steps;
  };
  // The landed edit moved where the UID search is refused, above, for such items: the row listed there keeps only
  // the item's own part of that resource, which is what holds the edit (the whole text sent never matched it, and a
  // 404 was told for an edit the server held).
  out.push_back({"AnAnsweredEditOfASharedResourceMovedIntoACalendarRefusingTheUidSearchIsNotToldFailed",
                 landed_shared_edits_moved({server(ServerMode::home_calendar_refuses_uid_search)}, false)});
  // The same where the search answers, another client having changed the resource's other item after their move: the
  // copy the search finds, listed as a row, holds the item's own part as sent, which is what says the edit landed;
  // the whole resource no longer matches the text sent.
  out.push_back({"AnAnsweredEditOfASharedResourceWhoseOtherItemAnotherClientChangedIsNotToldFailed",
                 landed_shared_edits_moved({}, true)});
  // The item moved beside another client's copy of its UID, above, in a calendar refusing the UID search, the user's
  // next edits sent to the old address: they meet 404, and with nothing to search the refused rows give way to the
  // copy listed there. The item itself, holding the user's edit the server took, is then the one listed there, never
  // the older copy beside it (the copy stood in for it for good, seed 109422).
  out.push_back({"AnItemMovedBesideACopyWhereTheSearchIsRefusedIsListedWhenItsNextEditMeets404",
                 {server(ServerMode::home_calendar_refuses_uid_search), create(ItemKind::todo), create(ItemKind::event),
                  pause(1500), other(0, Other::copy_elsewhere), other(1, Other::copy_elsewhere), {.op = Op::sync},
                  update(0), update(1), pause(1000), other(0, Other::move), other(1, Other::move), update(0),
                  update(1), pause(1500), {.op = Op::sync}, {.op = Op::sync}, pause(1500)}});
  // An item's edit lands answered 500, its resend meets 412 over that very text, and the read of the copy is cut:
  // held out of date. Another client then changes the item, keeping the user's edit; the pass's resend meets 412 and
  // its read is cut too, so the pull reads their copy. It holds every change of the user's: taken, clean, nothing told
  // (a card's conflict was told over it, seed 109224).
  for (const ItemKind kind : {ItemKind::card, ItemKind::event, ItemKind::todo}) {
    const bool cards = kind == ItemKind::card;
    out.push_back({cards                       ? "ACardsLandedEditKeptByAnotherClientsChangeOverItsUnreadCopyIsNoConflict"
                   : kind == ItemKind::event ? "AnEventsLandedEditKeptByAnotherClientsChangeOverItsUnreadCopyIsNoConflict"
                                             : "AToDosLandedEditKeptByAnotherClientsChangeOverItsUnreadCopyIsNoConflict",
                   {create(kind), pause(1500),
                    {.op = Op::fault, .fault = Fault::refuse_5xx_after, .method = "PUT", .cards = cards},
                    {.op = Op::fault, .fault = Fault::cut, .method = "GET", .cards = cards, .times = 2}, update(0),
                    pause(2500),
                    other(0, Other::edit), {.op = Op::sync}, {.op = Op::sync}}});
  }
  return out;
}

std::vector<FixedCase> cases(bool open) {
  std::vector<FixedCase> out;
  for (auto& c : fixed_cases())
    if (c.open == open) out.push_back(c);
  return out;
}

void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

class FixedSchedule : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedSchedule, HoldsTheInvariants) { expect_sound(GetParam().steps, 0, GetParam().reached); }

const auto kCaseName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(IssueCases, FixedSchedule, ::testing::ValuesIn(cases(false)), kCaseName);
INSTANTIATE_TEST_SUITE_P(DISABLED_OpenCases, FixedSchedule, ::testing::ValuesIn(cases(true)), kCaseName);

}  // namespace
}  // namespace brimlet::testing::push_faults
