// OCI stand-in queues: enqueue and dequeue order, visibility on commit to
// other sessions, browse and remove, navigation, correlation patterns, delay
// and expiration, ids, consumers and recipients, and subscriptions that call
// back after commit and stop on unregistering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/oci.h"
#include "tests/support/oci/session.h"
#include "platform/oci_test.h"
#include "tests/support/testenv.h"

namespace {

using ocitest::Conn;
using ocitest::LastCode;

// Runs the queue calls from two sessions of one user against the same declared database, with RQ
// for a single consumer and MQ for several. The fixture opens both sessions, and its helpers Enq
// and Deq wrap the descriptor handling, so that a test reads as a list of messages and ORA codes.
// Most steps write through one session and look through the other, which is how commit, rollback
// and removal show their effect. Sessions begin only after the declarations have been written and
// reloaded.
const char* kDecl =
    "database ORCL store=orcl.sqlite\n"
    "user SCOTT Tiger\n"
    "queue_table SCOTT.RQT payload raw\n"
    "queue SCOTT.RQ queue_table SCOTT.RQT\n"
    "queue_table SCOTT.MQT payload raw multiple_consumers\n"
    "queue SCOTT.MQ queue_table SCOTT.MQT\n";

// The defaults describe an ordinary message: priority 1, ready at once, and -1 for no expiration.
// A lower priority number is dequeued earlier.
struct Props {
  sb4 priority = 1, delay = 0, expiration = -1;
  std::string correlation;
  std::vector<std::string> recipients;
};

class AqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qrx::test::WriteFile(dir_ / "db.decl", kDecl);
    // The variable has to name the new file before the reload, and the reload has to come before
    // the first logon, or the sessions would not find these queues.
    setenv("QRX_OCI_DECLARATIONS", (dir_ / "db.decl").c_str(), 1);
    ocisTestReloadDeclarations();
    ASSERT_EQ(a_.Open("ORCL", "SCOTT", "Tiger"), 0);
    ASSERT_EQ(b_.Open("ORCL", "SCOTT", "Tiger"), 0);
    // The type is fetched through a_ but used for calls on both sessions.
    raw_ = a_.Type("SYS", "RAW");
    ASSERT_NE(raw_, nullptr);
  }

  // Enqueues text on queue through connection c; returns the ORA code or 0.
  int Enq(Conn& c, const char* queue, const std::string& text, const Props& p = {},
          ub4 visibility = OCI_ENQ_ON_COMMIT, std::string* id = nullptr) {
    OCIAQEnqOptions* eo = nullptr;
    OCIAQMsgProperties* mp = nullptr;
    OCIDescriptorAlloc(c.env, reinterpret_cast<void**>(&eo), OCI_DTYPE_AQENQ_OPTIONS, 0, nullptr);
    OCIDescriptorAlloc(c.env, reinterpret_cast<void**>(&mp), OCI_DTYPE_AQMSG_PROPERTIES, 0,
                       nullptr);
    OCIAttrSet(eo, OCI_DTYPE_AQENQ_OPTIONS, &visibility, 4, OCI_ATTR_VISIBILITY, c.err);
    // The attributes are passed by address, so the three numbers need storage of their own type.
    sb4 v[3] = {p.priority, p.delay, p.expiration};
    OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, &v[0], 4, OCI_ATTR_PRIORITY, c.err);
    OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, &v[1], 4, OCI_ATTR_DELAY, c.err);
    OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, &v[2], 4, OCI_ATTR_EXPIRATION, c.err);
    if (!p.correlation.empty())
      OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, const_cast<char*>(p.correlation.c_str()),
                 static_cast<ub4>(p.correlation.size()), OCI_ATTR_CORRELATION, c.err);
    // The recipient list is an array of pointers to these agents, so they are kept until the
    // enqueue call is over and freed after it.
    std::vector<OCIAQAgent*> agents;
    for (auto& r : p.recipients) {
      OCIAQAgent* a = nullptr;
      OCIDescriptorAlloc(c.env, reinterpret_cast<void**>(&a), OCI_DTYPE_AQAGENT, 0, nullptr);
      OCIAttrSet(a, OCI_DTYPE_AQAGENT, const_cast<char*>(r.c_str()), static_cast<ub4>(r.size()),
                 OCI_ATTR_AGENT_NAME, c.err);
      agents.push_back(a);
    }
    if (!agents.empty())
      OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, agents.data(), static_cast<ub4>(agents.size()),
                 OCI_ATTR_RECIPIENT_LIST, c.err);
    OCIRaw* payload = nullptr;
    OCIRawAssignBytes(c.env, c.err, reinterpret_cast<const ub1*>(text.data()),
                      static_cast<ub4>(text.size()), &payload);
    // Left null so that the call makes the id object itself; it is freed below if there is one.
    OCIRaw* msgid = nullptr;
    OCIInd ind = 0;
    OCIInd* indp = &ind;
    sword st =
        OCIAQEnq(c.svc, c.err, reinterpret_cast<OraText*>(const_cast<char*>(queue)), eo, mp, raw_,
                 reinterpret_cast<void**>(&payload), reinterpret_cast<void**>(&indp), &msgid, 0);
    // The code is read before the frees below, which are given the same error handle.
    int rc = st == OCI_SUCCESS ? 0 : LastCode(c.err);
    if (id && msgid)
      *id = std::string(reinterpret_cast<char*>(OCIRawPtr(c.env, msgid)), OCIRawSize(c.env, msgid));
    for (auto* a : agents) OCIDescriptorFree(a, OCI_DTYPE_AQAGENT);
    OCIObjectFree(c.env, c.err, payload, OCI_OBJECTFREE_FORCE);
    if (msgid) OCIObjectFree(c.env, c.err, msgid, OCI_OBJECTFREE_FORCE);
    OCIDescriptorFree(eo, OCI_DTYPE_AQENQ_OPTIONS);
    OCIDescriptorFree(mp, OCI_DTYPE_AQMSG_PROPERTIES);
    return rc;
  }

  // Holds the options, properties and last results of a series of dequeue calls. The position in
  // the queue carries on from call to call, so a test uses one Deq to move forward and a new one,
  // or Navigate, to start over.
  struct Deq {
    AqTest* t;
    Conn& c;
    OCIAQDeqOptions* opt = nullptr;
    OCIAQMsgProperties* mp = nullptr;
    OCIRaw* payload = nullptr;
    OCIRaw* msgid = nullptr;
    Deq(AqTest* test, Conn& conn, ub4 mode, const char* consumer = nullptr,
        const char* correlation = nullptr)
        : t(test), c(conn) {
      OCIDescriptorAlloc(c.env, reinterpret_cast<void**>(&opt), OCI_DTYPE_AQDEQ_OPTIONS, 0,
                         nullptr);
      OCIDescriptorAlloc(c.env, reinterpret_cast<void**>(&mp), OCI_DTYPE_AQMSG_PROPERTIES, 0,
                         nullptr);
      // Without this an empty queue would block the test; now it answers at once with ORA-25228.
      sb4 wait = OCI_DEQ_NO_WAIT;
      OCIAttrSet(opt, OCI_DTYPE_AQDEQ_OPTIONS, &wait, 4, OCI_ATTR_WAIT, c.err);
      OCIAttrSet(opt, OCI_DTYPE_AQDEQ_OPTIONS, &mode, 4, OCI_ATTR_DEQ_MODE, c.err);
      // The length of 0 marks the name as a zero-terminated string; the correlation below is
      // passed likewise.
      if (consumer)
        OCIAttrSet(opt, OCI_DTYPE_AQDEQ_OPTIONS, const_cast<char*>(consumer), 0,
                   OCI_ATTR_CONSUMER_NAME, c.err);
      if (correlation)
        OCIAttrSet(opt, OCI_DTYPE_AQDEQ_OPTIONS, const_cast<char*>(correlation), 0,
                   OCI_ATTR_CORRELATION, c.err);
    }
    ~Deq() {
      if (payload) OCIObjectFree(c.env, c.err, payload, OCI_OBJECTFREE_FORCE);
      if (msgid) OCIObjectFree(c.env, c.err, msgid, OCI_OBJECTFREE_FORCE);
      OCIDescriptorFree(opt, OCI_DTYPE_AQDEQ_OPTIONS);
      OCIDescriptorFree(mp, OCI_DTYPE_AQMSG_PROPERTIES);
    }
    // After a run to the end of the queue, OCI_DEQ_FIRST_MSG makes the next call start from the
    // front again.
    void Navigate(ub4 nav) {
      OCIAttrSet(opt, OCI_DTYPE_AQDEQ_OPTIONS, &nav, 4, OCI_ATTR_NAVIGATION, c.err);
    }
    // The payload text, or "#<ORA code>".
    std::string One(const char* queue) {
      OCIInd ind = 0;
      OCIInd* indp = &ind;
      sword st = OCIAQDeq(c.svc, c.err, reinterpret_cast<OraText*>(const_cast<char*>(queue)), opt,
                          mp, t->raw_, reinterpret_cast<void**>(&payload),
                          reinterpret_cast<void**>(&indp), &msgid, 0);
      if (st != OCI_SUCCESS) return "#" + std::to_string(LastCode(c.err));
      return std::string(reinterpret_cast<char*>(OCIRawPtr(c.env, payload)),
                         OCIRawSize(c.env, payload));
    }
    // Collects payloads until the first result that starts with "#". Any error ends the list, not
    // just an empty queue, and so would a payload with that first character.
    std::vector<std::string> All(const char* queue) {
      std::vector<std::string> v;
      for (std::string s = One(queue); s[0] != '#'; s = One(queue)) v.push_back(s);
      return v;
    }
  };

  // Declared before the connections, so it is destroyed after them and the directory outlives the
  // open sessions.
  qrx::test::TempDir dir_{"aq"};
  Conn a_, b_;
  OCIType* raw_ = nullptr;
};

using V = std::vector<std::string>;

TEST_F(AqTest, PriorityThenEnqueueOrderVisibleToOthersOnCommit) {
  Props hi;
  // Priority 0 goes ahead of the default 1, so "urgent" comes out first although it is enqueued
  // last.
  hi.priority = 0;
  ASSERT_EQ(Enq(a_, "RQ", "m1"), 0);
  // The three calls name the same queue in different ways: bare, with its owner, and in lower
  // case.
  ASSERT_EQ(Enq(a_, "SCOTT.RQ", "m2"), 0);
  ASSERT_EQ(Enq(a_, "rq", "urgent", hi), 0);
  {
    Deq browse(this, b_, OCI_DEQ_BROWSE);
    EXPECT_EQ(browse.One("RQ"), "#25228");  // not committed yet
  }
  ASSERT_EQ(OCITransCommit(a_.svc, a_.err, 0), OCI_SUCCESS);
  Deq browse(this, b_, OCI_DEQ_BROWSE);
  EXPECT_EQ(browse.All("RQ"), (V{"urgent", "m1", "m2"}));
  browse.Navigate(OCI_DEQ_FIRST_MSG);
  EXPECT_EQ(browse.One("RQ"), "urgent");  // browsing left them all there
  // A removal is seen by others only once it is committed; a rollback
  // brings the message back.
  Deq take(this, b_, OCI_DEQ_REMOVE);
  EXPECT_EQ(take.One("RQ"), "urgent");
  OCITransRollback(b_.svc, b_.err, 0);
  // Starts from the front again, so that the message restored by the rollback is met before "m1".
  take.Navigate(OCI_DEQ_FIRST_MSG);
  EXPECT_EQ(take.All("RQ"), (V{"urgent", "m1", "m2"}));
  OCITransCommit(b_.svc, b_.err, 0);
  Deq again(this, a_, OCI_DEQ_BROWSE);
  EXPECT_EQ(again.One("RQ"), "#25228");
}

TEST_F(AqTest, ImmediateVisibilityCorrelationDelayExpirationAndIds) {
  Props p1, p2, late, gone;
  p1.correlation = "ORD17";
  p2.correlation = "INV17";
  // An hour of delay keeps this message back for the whole test, while an expiration of 0 seconds
  // ends the next one at once.
  late.delay = 3600;
  gone.expiration = 0;
  std::string id;
  ASSERT_EQ(Enq(a_, "RQ", "order", p1, OCI_ENQ_IMMEDIATE, &id), 0);
  // The id is returned as 16 raw bytes, half of the 32 hex digits that the store keeps.
  ASSERT_EQ(id.size(), 16u);
  ASSERT_EQ(Enq(a_, "RQ", "invoice", p2, OCI_ENQ_IMMEDIATE), 0);
  ASSERT_EQ(Enq(a_, "RQ", "later", late, OCI_ENQ_IMMEDIATE), 0);
  ASSERT_EQ(Enq(a_, "RQ", "expired", gone, OCI_ENQ_IMMEDIATE), 0);
  // The percent sign matches any ending: "ORD17" fits the pattern, "INV17" does not.
  Deq ord(this, b_, OCI_DEQ_BROWSE, nullptr, "ORD%");
  EXPECT_EQ(ord.All("RQ"), (V{"order"}));
  char* corr = nullptr;
  ub4 len = 0;
  // The properties still describe "order", because the call that ended All found no message to
  // replace them with.
  OCIAttrGet(ord.mp, OCI_DTYPE_AQMSG_PROPERTIES, &corr, &len, OCI_ATTR_CORRELATION, b_.err);
  EXPECT_EQ(std::string(corr, len), "ORD17");
  Deq all(this, b_, OCI_DEQ_BROWSE);
  EXPECT_EQ(all.All("RQ"), (V{"order", "invoice"}));  // delayed and expired ones are not ready
  // By id: that message only, and a missing id is "no message".
  Deq byId(this, b_, OCI_DEQ_REMOVE);
  OCIRaw* want = nullptr;
  OCIRawAssignBytes(b_.env, b_.err, reinterpret_cast<const ub1*>(id.data()), 16, &want);
  OCIAttrSet(byId.opt, OCI_DTYPE_AQDEQ_OPTIONS, want, 16, OCI_ATTR_DEQ_MSGID, b_.err);
  EXPECT_EQ(byId.One("RQ"), "order");
  // "invoice" is still in the queue, so this shows that the id limits the search and does not
  // merely set its start.
  EXPECT_EQ(byId.One("RQ"), "#25228");
  OCIObjectFree(b_.env, b_.err, want, OCI_OBJECTFREE_FORCE);
  EXPECT_EQ(Enq(a_, "NOSUCH", "x"), 24010);
}

TEST_F(AqTest, ConsumersTakeTheirOwnCopies) {
  Props to;
  to.recipients = {"alpha"};
  // Without recipients the message is for any consumer that asks, so ALPHA and BETA both get it
  // below.
  ASSERT_EQ(Enq(a_, "MQ", "everyone"), 0);
  ASSERT_EQ(Enq(a_, "MQ", "alpha only", to), 0);
  OCITransCommit(a_.svc, a_.err, 0);
  {
    Deq none(this, b_, OCI_DEQ_REMOVE);
    EXPECT_EQ(none.One("MQ"), "#25231");  // a consumer name is needed
  }
  // The recipient was given as "alpha"; enqueueing stores it in upper case, which is why this name
  // matches.
  Deq alpha(this, b_, OCI_DEQ_REMOVE, "ALPHA");
  EXPECT_EQ(alpha.All("MQ"), (V{"everyone", "alpha only"}));
  OCITransCommit(b_.svc, b_.err, 0);
  Deq beta(this, b_, OCI_DEQ_REMOVE, "BETA");
  // ALPHA's committed removal took just its own copy of "everyone", and the message addressed to
  // ALPHA does not show up here.
  EXPECT_EQ(beta.All("MQ"), (V{"everyone"}));
  OCITransCommit(b_.svc, b_.err, 0);
  Deq again(this, b_, OCI_DEQ_BROWSE, "ALPHA");
  EXPECT_EQ(again.One("MQ"), "#25228");
}

// Filled by the callback while the test thread reads it, so corr is touched only under the mutex.
struct Seen {
  std::mutex mu;
  std::vector<std::string> corr;
};

// Goes from the notification descriptor to the message properties and from there to the
// correlation, which the test uses to tell messages apart. The text is copied into the list, so
// nothing from the descriptor is kept.
ub4 Notified(void* ctx, OCISubscription*, void*, ub4, void* desc, ub4) {
  auto* seen = static_cast<Seen*>(ctx);
  OCIAQMsgProperties* mp = nullptr;
  OCIAttrGet(desc, OCI_DTYPE_AQNFY_DESCRIPTOR, &mp, nullptr, OCI_ATTR_MSG_PROP, nullptr);
  char* c = nullptr;
  ub4 n = 0;
  OCIAttrGet(mp, OCI_DTYPE_AQMSG_PROPERTIES, &c, &n, OCI_ATTR_CORRELATION, nullptr);
  std::lock_guard<std::mutex> l(seen->mu);
  seen->corr.emplace_back(c, n);
  return static_cast<ub4>(OCI_CONTINUE);
}

TEST_F(AqTest, SubscriptionsCallBackAfterCommitUntilUnregistered) {
  Props before;
  before.correlation = "before";
  // Already visible before the subscription exists, so it must not be reported later.
  ASSERT_EQ(Enq(a_, "RQ", "x", before, OCI_ENQ_IMMEDIATE), 0);
  // The subscription keeps its address, so it has to stay alive until unregistering is done.
  Seen seen;
  OCISubscription* sub = nullptr;
  ASSERT_EQ(
      OCIHandleAlloc(b_.env, reinterpret_cast<void**>(&sub), OCI_HTYPE_SUBSCRIPTION, 0, nullptr),
      0);
  ub4 ns = OCI_SUBSCR_NAMESPACE_AQ;
  OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, reinterpret_cast<void*>(&Notified), 0,
             OCI_ATTR_SUBSCR_CALLBACK, b_.err);
  OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, &seen, 0, OCI_ATTR_SUBSCR_CTX, b_.err);
  OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, &ns, 4, OCI_ATTR_SUBSCR_NAMESPACE, b_.err);
  OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, const_cast<char*>("MQ"), 2, OCI_ATTR_SUBSCR_NAME, b_.err);
  EXPECT_NE(OCISubscriptionRegister(b_.svc, &sub, 1, b_.err, 0), OCI_SUCCESS);
  EXPECT_EQ(LastCode(b_.err), 25256);  // a multi-consumer queue needs QUEUE:CONSUMER
  // The handle refused above is used again with another name; 8 is the length of "SCOTT.RQ".
  OCIAttrSet(sub, OCI_HTYPE_SUBSCRIPTION, const_cast<char*>("SCOTT.RQ"), 8, OCI_ATTR_SUBSCR_NAME,
             b_.err);
  ASSERT_EQ(OCISubscriptionRegister(b_.svc, &sub, 1, b_.err, 0), OCI_SUCCESS);
  Props p;
  p.correlation = "first";
  ASSERT_EQ(Enq(a_, "RQ", "y", p), 0);
  // An event that should not happen cannot be waited for, so the test gives a wrong callback some
  // time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  {
    std::lock_guard<std::mutex> l(seen.mu);
    EXPECT_TRUE(seen.corr.empty());  // not committed: nothing reported
  }
  OCITransCommit(a_.svc, a_.err, 0);
  // The lock is taken anew in each poll, which leaves the callback room to add its entry.
  ASSERT_TRUE(qrx::test::WaitFor([&] {
    std::lock_guard<std::mutex> l(seen.mu);
    return !seen.corr.empty();
  }));
  ASSERT_EQ(OCISubscriptionUnRegister(b_.svc, sub, b_.err, 0), OCI_SUCCESS);
  p.correlation = "after";
  ASSERT_EQ(Enq(a_, "RQ", "z", p, OCI_ENQ_IMMEDIATE), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  std::lock_guard<std::mutex> l(seen.mu);
  EXPECT_EQ(seen.corr, (V{"first"}));  // neither the older message nor one after unregistering
  OCIHandleFree(sub, OCI_HTYPE_SUBSCRIPTION);
}

// Writers of one store in one process take turns: a second writer goes on
// once the first commits, and a session that goes with its transaction open
// (ended, or freed with its environment) lets the next writer in and leaves
// nothing behind. A writer left waiting would fail with ORA-00054.
TEST_F(AqTest, WritersTakeTurnsAndASessionGoneWithItsTransactionOpenLetsTheNextIn) {
  ASSERT_EQ(Enq(a_, "RQ", "first"), 0);
  // The value -1 stands for a call that has not returned, as Enq gives 0 or an ORA code.
  std::atomic<int> second{-1};
  // This thread may reach the gate before or after the commit below. In the first case it waits
  // and is let in, in the second it finds the gate open; both must give 0.
  std::thread other([&] { second = Enq(b_, "RQ", "second"); });
  ASSERT_EQ(OCITransCommit(a_.svc, a_.err, 0), OCI_SUCCESS);
  other.join();
  EXPECT_EQ(second, 0);
  ASSERT_EQ(OCITransCommit(b_.svc, b_.err, 0), OCI_SUCCESS);
  for (bool freeEnv : {false, true}) {
    SCOPED_TRACE(freeEnv ? "environment freed" : "session ended");
    Conn c;
    ASSERT_EQ(c.Open("ORCL", "SCOTT", "Tiger"), 0);
    // Not committed, so this session holds the writer's turn at the moment it goes away.
    ASSERT_EQ(Enq(c, "RQ", "dropped"), 0);
    if (freeEnv) {
      OCIHandleFree(c.env, OCI_HTYPE_ENV);
      c.env = nullptr;
    } else {
      ASSERT_EQ(OCISessionEnd(c.svc, c.err, c.ses, 0), OCI_SUCCESS);
    }
    c.svc = nullptr;
    // If the lost session kept its turn, this call would wait ten seconds and return 54 instead of
    // 0.
    EXPECT_EQ(Enq(b_, "RQ", "next"), 0);
    ASSERT_EQ(OCITransCommit(b_.svc, b_.err, 0), OCI_SUCCESS);
  }
  Deq browse(this, a_, OCI_DEQ_BROWSE);
  // "next" appears twice, once for each way of losing the session, and "dropped" is absent because
  // both transactions were rolled back.
  EXPECT_EQ(browse.All("RQ"), (V{"first", "second", "next", "next"}));
}

}  // namespace
