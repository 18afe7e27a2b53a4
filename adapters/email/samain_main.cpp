// The library's main: a program started as the child of process mode runs
// the child side. Kept out of the objects that test programs link.
#include "process.h"

QRX_EXPORT int main() { return samain(); }
