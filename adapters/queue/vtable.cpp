// The adapter's descriptor data: the two _config records (identical, so the
// library binds under either name), the operation tables, the property types
// of adapter and connection objects and the error table.
#include "adapter.h"
#include "adapter_config.h"
#include "optables.h"

namespace {

#define KXS_CONFIG                                                                            \
  {160,                                                                                       \
   t4kxsInitializeLibrary,                                                                    \
   t4kxsDestroyLibrary,                                                                       \
   reinterpret_cast<int (*)(void**, void*)>(t4kxsCreateAdapterInstance),                       \
   reinterpret_cast<int (*)(void*)>(t4kxsDestroyAdapterInstance),                             \
   reinterpret_cast<int (*)(void**)>(t4kxsCreateConnectionInstance),                           \
   reinterpret_cast<int (*)(void*)>(t4kxsDestroyConnectionInstance),                          \
   nullptr,                                                                                   \
   "-QMN % -QN % -MID % -HMID % -CID % -HCID %",                                              \
   {25, 28, 1, 0, 0, 1, 0, 1, 7, 3, 3, 1, 1, 1, 0, 1, 7, 5, 3, 1, 1, 1}}

const char* const kErrorStrings[] = {
    "Trace_file_could_not_be_accessed",
    "Adapter_command_is_incorrect",
    "Queue_could_not_be_opened",
    "Message_could_not_be_stored_on_the_queue",
    "Message_could_not_be_retrieved_from_the_queue",
    "Connection_could_not_be_closed",
    "Global_transaction_could_not_be_started",
    "Transaction_could_not_be_rolled_back_explicitly",
    "Transaction_could_not_be_committed",
    "Queue_could_not_be_closed",
    "Invalid_message_format",
    "Transaction_monitor_not_supported",
    "Error_queue_operation_could_not_complete",
    "Transaction_could_not_be_started_(Tandem)",
    "Transaction_could_not_be_rolled_back_(Tandem)",
    "Transaction_could_not_be_committed_(Tandem)",
    "Segmentation_not_supported",
};

}  // namespace

KXS_EXPORT const AdapterConfig t4kxs_config = KXS_CONFIG;
KXS_EXPORT const AdapterConfig t4kxsc_config = KXS_CONFIG;

KXS_EXPORT const KxsAdapterTable t4kxs_adapter = {
    96, t4kxsCompareWatches, t4kxsCompareResources, t4kxsGet, t4kxsPut, t4kxsBeginTransaction,
    t4kxsEndTransaction, t4kxsListen, t4kxsValidateProperties, t4kxsValidateConnection,
    t4kxsCompareConnection, t4kxsOnNotify};

KXS_EXPORT const KxsConnectionTable t4kxs_connection = {24, t4kxsConnect, t4kxsDisconnect};

// One type per adapter property 1000..1038: 1 integer, 2 text, 3 binary, 5 pointer.
const int kxs::t4kxsAdapterProperties[kxs::kAdapterPropCount] = {
    2, 2, 2, 2, 2, 3, 1, 1, 3, 3,  // 1000-1009
    3, 1, 2, 1, 2, 2, 2, 1, 1, 1,  // 1010-1019
    1, 1, 1, 1, 1, 1, 1, 1, 2, 1,  // 1020-1029
    1, 2, 1, 1, 2, 2, 2, 5, 2};    // 1030-1038

// Connection properties 1000..1019 (1019 is the syncpoint-owner flag).
const int kxs::t4kxsConnectionProperties[kxs::kConnectionPropCount] = {
    2, 1, 2, 5, 1, 1, 1, 1, 2, 5,  // 1000-1009
    1, 1, 1, 2, 1, 1, 2, 1, 1, 1};  // 1010-1019

const char* kxs::ErrorText(int code) {
  int i = -1001 - code;
  if (i < 0 || i >= int(sizeof kErrorStrings / sizeof *kErrorStrings)) return nullptr;
  return kErrorStrings[i];
}
