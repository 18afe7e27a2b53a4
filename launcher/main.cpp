// Entry point of the event server program.
#include "launcher/lifecycle/signal.h"
#include "launcher/lifecycle/startup.h"

namespace {

// SIGUSR1 is the orderly stop from the program's first instruction on: the
// control signals are blocked before any library's initialiser or main
// runs, so one that comes during start-up waits for the signal thread.
void BlockBeforeAnything(int, char**, char**) { (void)BlockControlSignals(); }

}  // namespace

__attribute__((section(".preinit_array"), used)) void (*const gBlockControlSignals)(int, char**, char**) =
    BlockBeforeAnything;

int main(int argc, char** argv) { return LauncherMain(argc, argv); }
