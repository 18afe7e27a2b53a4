// The Oracle-queue side of a launcher home for the watch and card tests: the
// client stand-in's declarations of a raw queue SCOTT.RQ (user SCOTT, password
// S3cret, database ORCL) and a password file "pw" holding that password.
#pragma once

#include <cstdlib>

#include "platform/oci_test.h"
#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {

inline constexpr char kRawQueueDeclarations[] =
    "database ORCL store=orcl.sqlite\n"
    "user SCOTT S3cret dba\n"
    "queue_table SCOTT.RQT payload raw\n"
    "queue SCOTT.RQ queue_table SCOTT.RQT\n";

// Writes db.decl and pw into the home and points the server at db.decl.
inline void DeclareRawQueue(LauncherHome& home) {
  WriteFile(home / "db.decl", kRawQueueDeclarations);
  WriteFile(home / "pw", "S3cret\n");
  home.SetEnv("QRX_OCI_DECLARATIONS", home / "db.decl");
}

// The same for a home whose watch reads the queue, with the declarations
// current in this process too (the test enqueues and checks the queue). A
// notification may come a little after the browse found its message; the
// grace period drops it, with a margin for a busy machine.
inline void DeclareWatchedRawQueue(LauncherHome& home) {
  DeclareRawQueue(home);
  home.SetEnv("QRX_TAQ_GRACE_MS", "2000");
  setenv("QRX_OCI_DECLARATIONS", (home / "db.decl").c_str(), 1);
  ocisTestReloadDeclarations();
}

}  // namespace qrx::test
