// The two operation tables of the message-queue adapter, as the platform
// reads them: a size, then the operations in the platform's slot order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/qrixpi.h"

struct KxsAdapterTable {
  uint64_t size;  // 96
  int (*CompareWatches)(VPIOBJ, VPIOBJ, int*);
  int (*CompareResources)(void*, void*, void*);
  int (*Get)(VPIOBJ, VPIOBJ);
  int (*Put)(VPIOBJ, VPIOBJ);
  int (*BeginTransaction)(VPIOBJ, VPIOBJ);
  int (*EndTransaction)(VPIOBJ, VPIOBJ, int);
  int (*Listen)(VPIOBJ, VPIOBJ);
  int (*ValidateProperties)(VPIOBJ);
  int (*ValidateConnection)(VPIOBJ, VPIOBJ);
  int (*CompareConnection)(VPIOBJ, VPIOBJ, int*);
  int (*OnNotify)(VPIOBJ, int, int, VPIOBJ);
};
static_assert(sizeof(KxsAdapterTable) == 96, "adapter table is 96 bytes");
static_assert(offsetof(KxsAdapterTable, Get) == 24, "Get in slot 3");
static_assert(offsetof(KxsAdapterTable, OnNotify) == 88, "OnNotify last");

struct KxsConnectionTable {
  uint64_t size;  // 24
  int (*Connect)(VPIOBJ, VPIOBJ);
  int (*Disconnect)(VPIOBJ);
};
static_assert(sizeof(KxsConnectionTable) == 24, "connection table is 24 bytes");
