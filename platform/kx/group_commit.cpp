// Group commit of the engine's stores. A request whose changes must be on
// disk before it is answered applies them under the engine lock, joins its
// store's open batch and waits on flushed_ (the lock released). The first
// waiter that finds no flush running becomes the flusher: it lets requests
// already on their way in apply their changes, then commits the store
// transaction once for the whole batch. Requests arriving during that
// commit join the next batch. The commit itself runs under the engine lock,
// which is what serialises every use of the store's SQLite connection.
#include "platform/kx/group_commit.h"

namespace kx {

Engine::Intent::Intent(Engine& engine, bool durable) : engine_(engine), pending_(durable) {
  if (pending_) ++engine_.announced_;
}

Engine::Intent::~Intent() {
  if (!pending_) return;
  std::lock_guard<std::mutex> lock(engine_.mu_);
  engine_.Arrive();
}

void Engine::Intent::Arrived() {
  if (!pending_) return;
  pending_ = false;
  engine_.Arrive();
}

void Engine::Arrive() {
  ++arrived_;
  flushed_.notify_all();
}

std::shared_ptr<FlushBatch> Engine::JoinBatch(QueueManager& qm) {
  const uint64_t tx = qm.store->transaction();
  auto& open = qm.open_batch;
  if (open && open->transaction != tx) {
    // The transaction holding the batch's changes is gone: they are lost.
    open->done = true;
    open->ok = false;
    open.reset();
    flushed_.notify_all();
  }
  if (!open) {
    open = std::make_shared<FlushBatch>();
    open->transaction = tx;
  }
  return open;
}

// Commits whatever is in the store's transaction and settles the open batch
// with the result; the batch fails too when its own transaction was given up
// before. Also used directly by requests that keep the lock.
bool Engine::FlushNow(QueueManager& qm) {
  std::shared_ptr<FlushBatch> batch = std::move(qm.open_batch);
  Store& st = *qm.store;
  const bool kept = !batch || st.transaction() == batch->transaction;
  const bool ok = st.Flush();
  if (batch) {
    batch->done = true;
    batch->ok = ok && kept;
    batch->losses = st.losses();
  }
  flushed_.notify_all();
  return ok;
}

bool Engine::AwaitBatch(std::unique_lock<std::mutex>& lock, QueueManager& qm,
                        std::shared_ptr<FlushBatch> batch) {
  while (!batch->done) {
    if (qm.flushing) {
      flushed_.wait(lock);
      continue;
    }
    qm.flushing = true;
    // Announced requests never wait before they arrive, so this ends.
    const uint64_t announced = announced_;
    flushed_.wait(lock, [&] { return arrived_ >= announced; });
    FlushNow(qm);
    qm.flushing = false;
  }
  return batch->ok;
}

}  // namespace kx
