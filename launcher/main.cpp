// Entry point of the event server program.
#include "launcher/lifecycle/startup.h"

int main(int argc, char** argv) { return LauncherMain(argc, argv); }
