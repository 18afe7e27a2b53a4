// Peers of a server-mode socket watch that connect and send nothing. Each
// connection holds a thread and a descriptor of the event server for the
// watch's -LSN (ten million seconds by default), with no limit on how many:
// a peer that opens a few thousand connections uses up the server's
// descriptors, and every run and port of the server then fails to open
// what it needs. This test asks for a bound: at most 256 connections held at
// once per watch (the queue daemon's default), and a new peer that sends a
// message still raises its event. It fails on e4d24d1 (500 idle peers hold
// 500 threads) and is kept out of the build until the bound is chosen.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "adapters/socket/tests/card.h"
#include "adapters/socket/tests/events.h"
#include "adapters/socket/tests/peer.h"
#include "platform/tavrrmgr.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

TEST(AttackIdlePeers, IdlePeersHoldABoundedNumberOfConnections) {
  AdapterHost host(LibDir() + "/libt4sockt.so", "t4sockt");
  const int port = FreePort();
  const std::string watch = "-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 1";
  TriggerCombo record{};
  record.lpszSource = const_cast<char*>(watch.c_str());
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.dwToLen = 1;
  ep.lpDataToApp = &record;
  ep.lpv = reinterpret_cast<void*>(&Notify);
  ep.wTraceMode = EXITPARAM_TRACE_OWN;
  ASSERT_EQ(host.Call(ADAPTER_ROLE_INITIALIZE, &ep), 0);
  auto threads = [] { return ListDir("/proc/self/task").size(); };
  const size_t before = threads();
  std::vector<Fd> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(ConnectRetry("127.0.0.1", port));
  // Wait until the listener has taken what it will take.
  WaitFor([&] { return threads() >= before + 500; }, std::chrono::seconds(10));
  EXPECT_LE(threads() - before, 256u + 1) << "idle peers hold a thread each";
  Fd peer = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(peer.get(), 0);
  WriteAll(peer.get(), Sized("still served"));
  EXPECT_NE(NextEvent().find(" -MEM 0x"), std::string::npos);
  host.Call(ADAPTER_ROLE_SHUTDOWN, nullptr);
}

}  // namespace
}  // namespace qrx::test
