// A producer process for the listener test: enqueues count raw messages on a
// queue through the adapter ("msg<i>" with correlation "ORD<i>"), committing
// each. Arguments: password file, queue, first number, count, and optionally
// the payload of every message instead of "msg<i>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/oracle_queue/taq_host.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: taq_producer PASSWORD_FILE QUEUE FIRST COUNT [PAYLOAD]\n");
    return 2;
  }
  taqtest::Card out(std::string("-US scott -PW @") + argv[1] + " -C ORCL -Q " + argv[2], 0);
  if (!out.adapter || out.Open() != 0 || out.Notify(3) != 0) {
    fprintf(stderr, "cannot open the queue: %s\n",
            out.adapter ? out.adapter->GetText(VPI_P_ERRTEXT).c_str() : "");
    return 1;
  }
  int first = atoi(argv[3]), count = atoi(argv[4]);
  for (int i = first; i < first + count; ++i) {
    std::string data = "<Header>\r\n<Correlation>ORD" + std::to_string(i) +
                       "</Correlation>\r\n</Header>\r\n" + (argc == 6 ? std::string(argv[5]) : "msg" + std::to_string(i));
    if (out.Put(data) != 0) return 1;
    out.End();
  }
  out.Notify(4);
  return 0;
}
