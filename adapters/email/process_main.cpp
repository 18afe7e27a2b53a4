// t4emailproc: the child side of process mode as a program of its own,
// for callers that name a program to start.
#include <cstdio>
#include <cstring>

#include "process.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: t4emailproc\n"
                "The e-mail adapter's process mode: started by the adapter (or a caller naming this\n"
                "program), it reads exit records on standard input and answers on standard output.\n");
    return 0;
  }
  return samain();
}
