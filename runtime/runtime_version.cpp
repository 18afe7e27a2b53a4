// Build identification of the runtime library, shown in logs and reports.
extern "C" const char* qrxRuntimeVersion() { return "qrix runtime 1.0"; }
