// The retry rule every logon and mail operation follows.
#pragma once

#include <unistd.h>

#include "adapters/common/instance.h"
#include "adapters/common/log.h"

// Attempts count from 1; every attempt but the first waits the retry
// interval; a retry count of 0 or 1 means one attempt, n means n attempts.
template <typename Fn>
int MailRetry(AdapterInstance* instance, Fn attempt) {
  const unsigned count = instance->retryCount > 1 ? instance->retryCount : 1;
  int status = 0;
  for (unsigned n = 1;; ++n) {
    if (n > 1 && instance->retryInterval > 0) sleep(instance->retryInterval);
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
