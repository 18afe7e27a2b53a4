// The two operation tables of the message-queue adapter, as the platform
// reads them: a size, then the operations in the platform's slot order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/qrixpi_adapter.h"

typedef VpiAdapterOperations KxsAdapterTable;        // t4kxs_adapter
typedef VpiConnectionOperations KxsConnectionTable;  // t4kxs_connection
