// The announcement a request makes before taking the engine lock for a
// change that may have to wait for a store flush (see group_commit.cpp).
#pragma once

#include "platform/kx/engine.h"

namespace kx {

// Declare before the request's lock: the destructor takes the lock itself
// when the request ended without calling Arrived.
class Engine::Intent {
 public:
  Intent(Engine& engine, bool durable);
  ~Intent();
  Intent(const Intent&) = delete;
  Intent& operator=(const Intent&) = delete;
  void Arrived();  // under the engine lock, once the change is applied

 private:
  Engine& engine_;
  bool pending_;
};

}  // namespace kx
