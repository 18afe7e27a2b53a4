// The reply being read on a thread (see wsreply.h).
#include "wsreply.h"

namespace {
thread_local WSReply* gCurrent = nullptr;
}

WSReply::WSReply(WSInfo* ws, const sysio::ReplyLimits& limits)
    : ws_(ws), budget_(limits), outer_(Of(ws)), saved_(gCurrent) {
  gCurrent = this;
}

WSReply::~WSReply() { gCurrent = saved_; }

WSReply* WSReply::Of(WSInfo* ws) {
  for (WSReply* r = gCurrent; r != nullptr; r = r->saved_)
    if (r->ws_ == ws) return r->outer_ != nullptr ? r->outer_ : r;
  return nullptr;
}
