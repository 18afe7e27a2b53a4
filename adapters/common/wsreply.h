// The reply a mail session is reading: its budget on the peer reader's terms
// (line, lines, bytes, deadline), known to the socket layer's waits while a
// WSReply lives on the reading thread. A reply inside another (one line of a
// multi-line reply) joins the outer one.
#pragma once

#include "sysio/peer_reader.h"
#include "wsock.h"

class WSReply {
 public:
  WSReply(WSInfo* ws, const sysio::ReplyLimits& limits);
  ~WSReply();
  WSReply(const WSReply&) = delete;
  WSReply& operator=(const WSReply&) = delete;

  sysio::ReplyBudget& Budget() { return outer_ != nullptr ? outer_->Budget() : budget_; }
  // The reply being read for `ws` on this thread, or null.
  static WSReply* Of(WSInfo* ws);

 private:
  WSInfo* ws_;
  sysio::ReplyBudget budget_;
  WSReply* outer_;
  WSReply* saved_;
};
