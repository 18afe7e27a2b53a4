// t4emailproc: the child side of process mode as a program of its own,
// for callers that name a program to start.
#include "process.h"

int main() { return samain(); }
