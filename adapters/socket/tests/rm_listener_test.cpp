// A socket watch as the event server sets it up with the resource manager:
// the watch's trigger card names the socket adapter, RMInitTriggers starts
// its listener, a client's message arrives at the event callback as an event
// whose source is the card's command with the hand-over appended, and
// closing the resource manager stops the listener.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "adapters/socket/tests/peer.h"
#include "platform/tavradpt.h"
#include "platform/tavrrmgr.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

std::mutex gMu;
std::deque<std::pair<uint16_t, std::string>> gEvents;

void OnEvents(EXITPARAM* call) {
  auto* e = static_cast<TriggerCombo*>(call->lpv);
  std::lock_guard<std::mutex> lock(gMu);
  for (uint32_t i = 0; i < call->dwToLen; ++i) gEvents.emplace_back(e[i].wWatch, e[i].lpszSource);
}

TEST(SocketWatch, ResourceManagerStartsTheListenerAndDeliversItsEvents) {
  HRM hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  HRMTABLE hpt = InitTable(nullptr, nullptr);
  RMCallbackTable table{};
  table.dwSize = sizeof table;
  table.lpfnLaunchAdapter = &OnEvents;
  ASSERT_EQ(RMSetCallbacks(hpt, &table), 0);

  int port = FreePort();
  static CARDINFO card;
  std::memset(&card, 0, sizeof card);
  card.wAdapterType = ADPT_TYPE_SOCKET;
  card.byCardFlags = CARD_FLAG_INPUT;
  card.nEngine2116 = 1;
  std::string cmd = "-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -LSN 5";
  std::strcpy(card.szResource, cmd.c_str());
  int objects[2];
  RMOBJ watches[2] = {&objects[0], &objects[1]};
  ASSERT_EQ(RMSetTriggerCards(watches[1], &card, 1), 0);
  ASSERT_EQ(RMInitTriggers(2, watches), 0);

  Fd client = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(client.get(), 0);
  WriteAll(client.get(), Sized("event"));
  ASSERT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> lock(gMu);
    return !gEvents.empty();
  }, std::chrono::seconds(10)));
  {
    std::lock_guard<std::mutex> lock(gMu);
    EXPECT_EQ(gEvents.front().first, 1);
    EXPECT_EQ(gEvents.front().second.rfind(cmd + " -MEM 0x", 0), 0u) << gEvents.front().second;
  }
  // Closing the resource manager stops the listener; the event nobody ran is
  // released, so the client's connection is closed too.
  EXPECT_EQ(DestroyTable(hpt), 0);
  EXPECT_EQ(RMDestroy(hrm, 0), 0);
  EXPECT_EQ(ReadAll(client.get()), "");
  EXPECT_LT(ConnectTo("127.0.0.1", port).get(), 0);
}

}  // namespace
}  // namespace qrx::test
