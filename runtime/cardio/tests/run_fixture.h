// A map run's records as the run driver sets them up before the engine's
// first call: the I/O table, the map record with its cards and card run
// records, the request and the echo items. Tests drive the callbacks through
// it the way the engine does.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/cardio/maprun_records.h"
#include "tavrio.h"

namespace qrx::cardio::test {

class RunFixture {
 public:
  RunFixture(int inputs, int outputs) : m_(std::make_unique<MAPSTORUN>()) {
    io_ = InitTavrIO();
    cards_.resize(size_t(inputs + outputs));
    recs_.resize(cards_.size());
    for (size_t i = 0; i < cards_.size(); ++i) {
      bool in = int(i) < inputs;
      cards_[i].wCardNumber = uint16_t(i + 1);
      cards_[i].byCardFlags = in ? CARD_FLAG_INPUT : 0;
      recs_[i].bInputSide = in ? 1 : 0;
      recs_[i].nSideNumber = in ? int(i) : int(i) - inputs;
      recs_[i].wCardScope = 1;
    }
    m_->lpRunRequest = &rq_;
    m_->optBlock.lpCards = cards_.data();
    m_->optBlock.dwCardCount = uint32_t(cards_.size());
    m_->lpCardRun = recs_.data();
    m_->nInputCards = inputs;
    m_->hAuditFile = -1;
    st()->lpMapsToRun = m_.get();
    st()->lpRequest = &rq_;
  }
  ~RunFixture() { FreeTavrIO(&io_); }
  RunFixture(const RunFixture&) = delete;
  RunFixture& operator=(const RunFixture&) = delete;

  TavrIO* io() { return io_; }
  TavrIO** table() { return &io_; }  // for tests that free the table early
  TavrIOState* st() { return io_->lpState; }
  MAPSTORUN& map() { return *m_; }
  RunRequest& request() { return rq_; }
  CardRunRecord& rec(size_t i) { return recs_[i]; }
  TavrIOHandle& item(int32_t handle) { return st()->lpHandles[handle - 1]; }

  // Echo items: inputs carry data (not owned by the run), outputs start empty.
  void SetEcho(std::vector<EchoEntry> echo) {
    echo_ = std::move(echo);
    m_->lpEcho = echo_.data();
    m_->nEcho = int(echo_.size());
  }
  EchoEntry& echo(size_t i) { return echo_[i]; }

 private:
  TavrIO* io_ = nullptr;
  std::unique_ptr<MAPSTORUN> m_;
  RunRequest rq_{};
  std::vector<CARDINFO> cards_;
  std::vector<CardRunRecord> recs_;
  std::vector<EchoEntry> echo_;
};

// Number of open descriptors of this process.
inline int OpenDescriptorCount() {
  int n = 0;
  if (auto* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace qrx::cardio::test
