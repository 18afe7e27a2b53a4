// What the settlement of a receive left on the server although the run's
// data went on: messages whose deletion the server refused, and a closing
// QUIT it never confirmed. Neither loses mail (the data was handed on), but
// each message so left comes again with a later run, so the call answers a
// warning naming them instead of failing a run whose output stands.
#pragma once

#include <string>
#include <vector>

// The warning of a receive whose settlement left messages on the server.
enum { MAIL_NOT_SETTLED = 107 };

struct ReceiveSettlement {
  std::vector<int> refused;    // numbers whose DELE the server refused
  bool quitUnconfirmed = false;
  bool Clean() const { return refused.empty() && !quitUnconfirmed; }
};

// The answer text naming what was left (within the 99 characters of an
// answer; the trace names every message); "" when nothing was.
std::string SettlementWarning(const ReceiveSettlement& s);
