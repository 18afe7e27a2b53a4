// The state of a listening adapter (see listener.cpp): its connection, the
// polling thread, the subscription with the callback's own error handle and
// context, and the FIFO. Its lock guards the get side's stop.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "taq.h"

struct CTaqAdapter::ListenerState {
  std::mutex mu;
  CTaqConnection* con = nullptr;
  std::thread poller;
  OCISubscription* sub = nullptr;
  OCIError* cbErr = nullptr;  // the callback's own error handle
  std::unique_ptr<CTaqAdaptConCombo> cbCtx;
  std::shared_ptr<CTaqFifo> fifo;  // shared with the table of raised ids
  bool getStarted = false;
};
