// The retry rule every logon and mail operation follows.
#pragma once

#include "adapters/common/instance.h"
#include "adapters/common/log.h"
#include "adapters/common/wscallbound.h"
#include "sysio/retry_pause.h"

// Attempts count from 1; every attempt but the first waits the retry
// interval; a retry count of 0 or 1 means one attempt, n means n attempts.
// A stop of the server ends the wait and the attempts, with the last
// attempt's status; so does the time bound of the call under way.
template <typename Fn>
int MailRetry(AdapterInstance* instance, Fn attempt) {
  const unsigned count = instance->retryCount > 1 ? instance->retryCount : 1;
  int status = 0;
  for (unsigned n = 1;; ++n) {
    // The call's time bound (wscallbound.h) ends the attempts too: none
    // starts after it, nor after a pause that would outlast it.
    const WSCallBound* call = WSCallBound::Current();
    if (n > 1 && call != nullptr && !call->Leaves(std::chrono::seconds(instance->retryInterval))) {
      emsg(&instance->trace, "Attempt #%u not made: %s.", n, call->Reason().c_str());
      return status;
    }
    if (n > 1 && !sysio::PauseBeforeRetrySeconds(instance->retryInterval)) {
      emsg(&instance->trace, "Attempt #%u not made: %s.", n, sysio::kStopEndedRetries);
      return status;
    }
    status = attempt();
    if (status == 0) return 0;
    if (n < count) {
      msg(&instance->trace, "Attempt #%u failed, will retry after %u second delay.", n,
          instance->retryInterval);
    } else {
      emsg(&instance->trace, "Attempt #%u failed, no more retries allowed.", n);
      return status;
    }
  }
}
