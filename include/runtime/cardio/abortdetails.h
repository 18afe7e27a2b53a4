// The run details of the long abort report: when a thread that registered a
// status record dies by a fatal signal during a map run, the report names
// the component, the map, every card (with the adapter call in progress) and
// the exit being dispatched, also for a RUN sub-map in progress.
// Threads: installed once by any thread; the writer runs inside a signal
// handler and only formats into a fixed buffer and writes.
#ifndef QRX_RUNTIME_CARDIO_ABORTDETAILS_H
#define QRX_RUNTIME_CARDIO_ABORTDETAILS_H

#ifdef __cplusplus
extern "C" {
#endif

// Makes the abort report describe run records (MAPSTORUN) through
// gpfnAbortRunDetails. Idempotent.
void InstallAbortRunDetails(void);

#ifdef __cplusplus
}

struct TavrThreadStatus;

namespace qrx::cardio {

// While it lives, the calling thread's status record, when it has one with a
// run in progress, names `subRun` (a MAPSTORUN) as that run's RUN sub-map,
// so that a fatal signal meanwhile describes the sub-map and its cards too;
// the sub-map named before (an outer RUN level) comes back at its end.
// A null `subRun` changes nothing. Calling thread only.
class ReportedSubRun {
 public:
  explicit ReportedSubRun(void* subRun);
  ~ReportedSubRun();
  ReportedSubRun(const ReportedSubRun&) = delete;
  ReportedSubRun& operator=(const ReportedSubRun&) = delete;

 private:
  TavrThreadStatus* status_ = nullptr;
  void* before_ = nullptr;
};

}  // namespace qrx::cardio
#endif

#endif
