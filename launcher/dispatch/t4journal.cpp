// File-adapter journal of a run (see t4journal.h). Inputs are the watch's
// triggering file inputs that the run deletes; outputs are the file output
// cards and, last, the audit log when it is written through a shadow file.
// Indexes count inputs and outputs separately, in card order.
#include "launcher/dispatch/t4journal.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "launcher/dispatch/eventintake.h"
#include "launcher/config/qslfile.h"
#include "runtime/cardio/maprun_records.h"

namespace {

static_assert(sizeof(T4FileJournal) == 32);
static_assert(sizeof(T4FileJournalInput) == 24 && sizeof(T4FileJournalOutput) == 24);
static_assert(offsetof(T4FileJournal, lpInputs) == 8 && offsetof(T4FileJournal, bActive) == 24);
static_assert(offsetof(T4FileJournalOutput, wStatus) == 16 && offsetof(T4FileJournalOutput, wActionIndex) == 18);

void Report(THREADPARAM* tp, uint16_t op, uint16_t index) {
  if (lpfnJournalFileTrigger == nullptr) return;
  EXITPARAM ep{};
  ep.dwSize = EXITPARAM_SIZE;
  ep.dwMapInstance = tp->dwInstance;
  ep.lpDataToApp = &tp->journal;
  ep.wScope = op;
  if (op == T4FILE_OP_STATUS) ep.wCardNum = index;
  lpfnJournalFileTrigger(&ep);
}

// Size and modification time as the run finds the file; zeros when it
// cannot be examined.
void Examine(const char* name, T4FileJournalInput& in) {
  struct stat st;
  if (name == nullptr || stat(name, &st) != 0) return;
  in.nSize = static_cast<int32_t>(st.st_size);
  in.tModified = st.st_mtime == static_cast<time_t>(0xFFFFFFFF) ? st.st_ctime : st.st_mtime;
}

bool JournaledInput(const MAPINPUTCARDS& c) { return c.bTrigger && c.wSourceType == 0 && c.wDelete == 1; }

// Gives each card its journal index; the counts of inputs and outputs.
void Number(MAPSTORUN* m, const EVENT_TRIGGER& e, uint16_t& inputs, uint16_t& outputs) {
  inputs = outputs = 0;
  for (uint16_t i = 0; i < e.wInputCount; ++i)
    m->lpCardRun[i].wJournalId = JournaledInput(e.lpInputCards[i]) ? inputs++ : kNotJournaled;
  for (uint16_t o = 0; o < e.wOutputCount; ++o)
    m->lpCardRun[e.wInputCount + o].wJournalId = e.lpOutputCards[o].wTargetType == 0 ? outputs++ : kNotJournaled;
  m->wAuditJournalId = m->lpszAuditFile ? outputs++ : kNotJournaled;
}

// The block keeps its own copies of the names: the run releases its shadow
// names as each shadow is settled, before the end is reported, and the file
// adapter may read the entries at every report. False when a copy cannot be
// made.
bool Keep(const char* name, char** slot) {
  *slot = nullptr;
  if (name == nullptr) return true;
  *slot = strdup(name);
  return *slot != nullptr;
}

bool Fill(MAPSTORUN* m, const EVENT_TRIGGER& e, T4FileJournal& j) {
  bool ok = true;
  for (uint16_t i = 0; i < e.wInputCount; ++i) {
    uint16_t id = m->lpCardRun[i].wJournalId;
    if (id == kNotJournaled) continue;
    ok &= Keep(m->optBlock.lpCards[i].szResource, &j.lpInputs[id].lpszName);
    Examine(j.lpInputs[id].lpszName, j.lpInputs[id]);
  }
  for (uint16_t o = 0; o < e.wOutputCount; ++o) {
    const CardRunRecord& r = m->lpCardRun[e.wInputCount + o];
    if (r.wJournalId == kNotJournaled) continue;
    T4FileJournalOutput& out = j.lpOutputs[r.wJournalId];
    ok &= Keep(m->optBlock.lpCards[e.wInputCount + o].szResource, &out.lpszName);
    ok &= Keep(r.lpszActualName, &out.lpszActualName);
    out.wActionIndex = r.wActionIndex;
  }
  if (m->wAuditJournalId != kNotJournaled) {
    T4FileJournalOutput& out = j.lpOutputs[m->wAuditJournalId];
    ok &= Keep(m->szAuditDir, &out.lpszName);
    ok &= Keep(m->lpszAuditFile, &out.lpszActualName);
  }
  return ok;
}

// Frees the entry arrays with the names they keep.
void FreeEntries(T4FileJournal& j) {
  for (uint16_t i = 0; j.lpInputs != nullptr && i < j.wInputs; ++i) std::free(j.lpInputs[i].lpszName);
  for (uint16_t o = 0; j.lpOutputs != nullptr && o < j.wOutputs; ++o) {
    std::free(j.lpOutputs[o].lpszName);
    std::free(j.lpOutputs[o].lpszActualName);
  }
  std::free(j.lpInputs);
  std::free(j.lpOutputs);
  j.lpInputs = nullptr;
  j.lpOutputs = nullptr;
}

}  // namespace

extern "C" int InitializeT4FileJournal(THREADPARAM* tp) {
  if (tp == nullptr || tp->lpRun == nullptr || tp->lpRun->lpCardRun == nullptr) return 1;
  MAPSTORUN* m = tp->lpRun;
  const EVENT_TRIGGER& e = (*se.lpWatches)[tp->dwWatch];
  if (m->optBlock.lpCards == nullptr || m->optBlock.dwCardCount < uint32_t(e.wInputCount) + e.wOutputCount) return 1;
  T4FileJournal& j = tp->journal;
  j = T4FileJournal{};
  uint16_t inputs = 0, outputs = 0;
  Number(m, e, inputs, outputs);
  if (inputs == 0 || outputs == 0) return 1;
  j.wInputs = inputs;
  j.wOutputs = outputs;
  j.lpInputs = static_cast<T4FileJournalInput*>(std::calloc(inputs, sizeof(T4FileJournalInput)));
  if (j.lpInputs == nullptr) return 0;
  j.lpOutputs = static_cast<T4FileJournalOutput*>(std::calloc(outputs, sizeof(T4FileJournalOutput)));
  if (j.lpOutputs == nullptr || !Fill(m, e, j)) {
    FreeEntries(j);
    return 0;
  }
  Report(tp, T4FILE_OP_START, 0);
  j.bActive = 1;
  return 1;
}

extern "C" int UpdateT4FileJournal(THREADPARAM* tp, int status, uint16_t index) {
  if (tp == nullptr || !tp->journal.bActive || index == kNotJournaled) return 1;
  T4FileJournal& j = tp->journal;
  // After the end the arrays are gone: a late report must not reach them.
  if (j.lpOutputs == nullptr || index >= j.wOutputs) return 1;
  j.lpOutputs[index].wStatus = static_cast<uint16_t>(status);
  Report(tp, T4FILE_OP_STATUS, index);
  return 1;
}

extern "C" int TerminateT4FileJournal(THREADPARAM* tp) {
  if (tp == nullptr || !tp->journal.bActive || tp->journal.lpOutputs == nullptr) return 1;
  T4FileJournal& j = tp->journal;
  Report(tp, T4FILE_OP_END, 0);
  FreeEntries(j);
  return 1;
}
