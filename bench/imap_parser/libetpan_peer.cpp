/*
 * Runs libetpan's parser over a transcript held in memory. The driver's callbacks stand in for a
 * socket, and libetpan_parse reads one command's answer at a time up to its tagged completion,
 * adding up the responses. The first failure ends the loop with ok false.
 */
#include "libetpan_peer.h"

#include <libetpan/libetpan.h>

#include <cstdlib>
#include <cstring>

namespace brimlet::bench {
namespace {

struct Memory {
  const char* data;
  std::size_t size;
  std::size_t pos;
};

ssize_t memory_read(mailstream_low* s, void* buf, size_t count) {
  auto* m = static_cast<Memory*>(s->data);
  // At the end of the transcript this leaves zero, which the stream takes as end of input.
  std::size_t n = m->size - m->pos;
  if (n > count) n = count;
  std::memcpy(buf, m->data + m->pos, n);
  m->pos += n;
  return static_cast<ssize_t>(n);
}
ssize_t memory_write(mailstream_low*, const void*, size_t count) { return static_cast<ssize_t>(count); }
int memory_close(mailstream_low*) { return 0; }
int memory_fd(mailstream_low*) { return -1; }
// Frees only the stream object; the Memory behind its data pointer lives on libetpan_parse's
// stack.
void memory_free(mailstream_low* s) { std::free(s); }
void memory_cancel(mailstream_low*) {}

mailstream_low_driver memory_driver = {memory_read, memory_write, memory_close, memory_fd, memory_free,
                                       memory_cancel, nullptr,      nullptr,      nullptr,   nullptr,
                                       nullptr};

}  // namespace

PeerRun libetpan_parse(std::string_view transcript, int commands) {
  PeerRun run;
  Memory memory{transcript.data(), transcript.size(), 0};
  mailstream_low* low = mailstream_low_new(&memory, &memory_driver);
  mailstream* stream = mailstream_new(low, 16384);
  mailimap* session = mailimap_new(0, nullptr);
  session->imap_stream = stream;
  run.ok = true;
  for (int tag = 1; tag <= commands; ++tag) {
    session->imap_tag = tag;  // the tag libetpan expects on the completion
    if (mailimap_read_line(session) == nullptr) {
      run.ok = false;
      break;
    }
    mailimap_response* response = nullptr;
    if (mailimap_parse_response(session, &response) != MAILIMAP_NO_ERROR || response == nullptr) {
      run.ok = false;
      break;
    }
    // The added one is the tagged completion: 501 LIST lines count as 502.
    run.responses += clist_count(response->rsp_cont_req_or_resp_data_list) + 1;
    mailimap_response_free(response);
  }
  mailimap_free(session);  // closes and frees the stream
  return run;
}

}  // namespace brimlet::bench
