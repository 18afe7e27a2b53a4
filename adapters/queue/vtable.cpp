// The adapter's descriptor data: the two _config records (identical, so the
// library binds under either name), the operation tables, the property types
// of adapter and connection objects and the error table.
#include <string>

#include "adapter.h"
#include "adapter_config.h"
#include "base/entryguard.h"
#include "optables.h"

namespace {

// Every entry the host reaches through the tables below runs guarded: an
// exception is the operation's failure, with its reason as the object's
// error text where there is an object to carry it, and never leaves the
// library.
constexpr int kFailure = -1;

// Only declared, never defined: an operation whose type does not match the specialization below
// stops the build instead of getting an unguarded entry.
template <auto Op>
struct Guard;

// The argument list is deduced from the operation's own type, so Call has the same parameters and
// result and mostly goes into a table without a cast. It matches functions that return int and
// take a VPIOBJ first; others go through kGuarded.
template <class... A, int (*Op)(VPIOBJ, A...)>
struct Guard<Op> {
  // The host calls this through a plain function pointer, so noexcept is the last barrier: an
  // exception that still got out would end the process rather than unwind into the host.
  static int Call(VPIOBJ object, A... rest) noexcept {
    return base::GuardEntry(
        "message queue adapter", [&] { return Op(object, rest...); },
        [object](const std::string& reason) {
          // A null object has nowhere to keep the reason. The result of SetStr is dropped because
          // the operation reports kFailure either way.
          if (object != nullptr) (void)kxs::SetStr(object, VPI_P_ERRTEXT, reason);
          return kFailure;
        });
  }
};

// For operations with no object to carry an error text: the caller learns of a failure by kFailure
// alone.
template <auto Op>
constexpr auto kGuarded = &base::Guarded<Op, kFailure>::Call;

// The initializers are positional, so their order must follow the fields of AdapterConfig. The
// casts only change pointer types and switch off the compiler's check: a changed parameter list in
// one of those four functions must be matched here by hand. Remarks inside the macro need the
// block form, since a line comment would run on through the backslash.
#define KXS_CONFIG                                                                            \
  {160,                                                                                       \
   kGuarded<t4kxsInitializeLibrary>,                                                          \
   kGuarded<t4kxsDestroyLibrary>,                                                             \
   reinterpret_cast<int (*)(void**, void*)>(t4kxsCreateAdapterInstance), /* guards itself */   \
   reinterpret_cast<int (*)(void*)>(Guard<t4kxsDestroyAdapterInstance>::Call),                \
   reinterpret_cast<int (*)(void**)>(kGuarded<t4kxsCreateConnectionInstance>),                 \
   reinterpret_cast<int (*)(void*)>(Guard<t4kxsDestroyConnectionInstance>::Call),             \
   nullptr,                                                                                   \
   "-QMN % -QN % -MID % -HMID % -CID % -HCID %",                                              \
   {25, 28, 1, 0, 0, 1, 0, 1, 7, 3, 3, 1, 1, 1, 0, 1, 7, 5, 3, 1, 1, 1}}

// The position is the code: entry i is the text for -1001 - i, so new texts go at the end. One put
// in the middle would shift the meaning of every code after it.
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

// Positional as well: swapping two entries of the same signature still compiles, and the host
// would then call the wrong operation.
KXS_EXPORT const KxsAdapterTable t4kxs_adapter = {96,
                                                  Guard<t4kxsCompareWatches>::Call,
                                                  kGuarded<t4kxsCompareResources>,
                                                  Guard<t4kxsGet>::Call,
                                                  Guard<t4kxsPut>::Call,
                                                  Guard<t4kxsBeginTransaction>::Call,
                                                  Guard<t4kxsEndTransaction>::Call,
                                                  Guard<t4kxsListen>::Call,
                                                  Guard<t4kxsValidateProperties>::Call,
                                                  Guard<t4kxsValidateConnection>::Call,
                                                  Guard<t4kxsCompareConnection>::Call,
                                                  Guard<t4kxsOnNotify>::Call};

KXS_EXPORT const KxsConnectionTable t4kxs_connection = {24, Guard<t4kxsConnect>::Call,
                                                        Guard<t4kxsDisconnect>::Call};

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

// Turns a code into its text by counting down from -1001: -1001 gives index 0, -1003 gives index 2
// (Queue_could_not_be_opened) and -1017 the last one. For 0 or -1018 the result is null, so
// callers must test it. The text is static and must not be freed.
const char* kxs::ErrorText(int code) {
  int i = -1001 - code;
  // The upper bound comes from the array itself, so an appended text is reachable without a change
  // here.
  if (i < 0 || i >= int(sizeof kErrorStrings / sizeof *kErrorStrings)) return nullptr;
  return kErrorStrings[i];
}
