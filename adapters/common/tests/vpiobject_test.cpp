// An adapter driven through a platform object rather than a call record:
// the host makes the map, card and adapter objects in the platform stand-in
// and reads back what the adapter reports there: its error code and text,
// its status texts, and its trace, audit and keep-local properties.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "instance.h"
#include "jobs.h"
#include "adapters/email/mailcore.h"
#include "platform/qrixpi.h"
#include "platform/qrixpi_adapter.h"
#include "result.h"

namespace {

struct HostMap {
  std::vector<std::string> statuses;
  static int Status(void* arg, char* text, void*) {
    static_cast<HostMap*>(arg)->statuses.emplace_back(text ? text : "");
    return 0;
  }
};

class AdapterObjectPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<char> record(8072, 0);
    ASSERT_EQ(vpiMapCreateAllObjects(&map_, "/maps/mail.qmc", nullptr, record.data(), 1, HostMap::Status, &host_), 0);
    ASSERT_EQ(vpiMapGetCardObject(map_, 0, &card_), 0);
    inst_ = static_cast<AdapterInstance*>(calloc(1, sizeof(AdapterInstance)));
    app_ = static_cast<MailCoreInfo*>(calloc(1, sizeof(MailCoreInfo)));
    inst_->app = inst_->mci = app_;
    void* object = nullptr;
    ASSERT_EQ(doinithadapt(&object, card_, &ops_, inst_), 0);
    adapter_ = static_cast<VPIOBJ>(object);
    ASSERT_EQ(inst_->adapterObject, object);
    InitTavrinexResult();
  }
  void TearDown() override {
    TermTavrinexResult();
    vpiObjectDestroy(map_);
    free(app_);
    free(inst_);
  }
  std::string Text(int id) {
    const char* t = nullptr;
    int n = 0;
    return vpiPropertyGetText(adapter_, id, 0, &t, &n) == 0 ? std::string(t, size_t(n)) : "(unset)";
  }
  int Integer(int id) {
    int v = 12345;
    return vpiPropertyGetInteger(adapter_, id, 0, &v) == 0 ? v : 12345;
  }

  HostMap host_;
  int ops_ = 0;
  VPIOBJ map_ = nullptr, card_ = nullptr, adapter_ = nullptr;
  AdapterInstance* inst_ = nullptr;
  MailCoreInfo* app_ = nullptr;
};

TEST_F(AdapterObjectPath, TheErrorTheAdapterSetsIsTheOneTheHostReads) {
  HandleError(inst_, "Unable to connect to server [127.0.0.1].");
  EXPECT_EQ(Integer(VPI_P_RC), -1);
  EXPECT_EQ(Text(VPI_P_ERRTEXT), "Unable to connect to server [127.0.0.1].");

  // The entry's last step merges a failure recorded deep in the adapter.
  SetTavrinexResult(-12, "Logon failed.");
  EXPECT_EQ(HandleTavrinexResultVPI(adapter_, 0, "OK"), 0);
  EXPECT_EQ(Integer(VPI_P_RC), -12);
  EXPECT_EQ(Text(VPI_P_ERRTEXT), "Logon failed.");
  EXPECT_EQ(HandleTavrinexResultVPI(adapter_, -3, "No messages."), -1);
  EXPECT_EQ(Integer(VPI_P_RC), -3);
  EXPECT_EQ(Text(VPI_P_ERRTEXT), "No messages.");
}

TEST_F(AdapterObjectPath, StatusTextsReachTheMap) {
  StatusProcMessage(inst_, "%d message(s) read", 3);
  StatusProcMessage(inst_, "%s", "");  // an empty text is not sent
  ASSERT_EQ(host_.statuses.size(), 1u);
  EXPECT_EQ(host_.statuses[0], "3 message(s) read");
}

TEST_F(AdapterObjectPath, TraceAuditAndKeepLocalAreTheInstancesOwn) {
  std::strcpy(inst_->traceFile, "/tmp/mail.trc");
  std::strcpy(inst_->auditFile, "/tmp/t4email.log");
  inst_->keepLocal = 1;
  EXPECT_EQ(Text(PROP_ADAPTER_TRACE_FILE), "/tmp/mail.trc");
  EXPECT_EQ(Text(PROP_ADAPTER_AUDIT_FILE), "/tmp/t4email.log");
  EXPECT_EQ(Integer(PROP_ADAPTER_KEEP_LOCAL), 1);
  ASSERT_EQ(vpiPropertySetText(adapter_, PROP_ADAPTER_AUDIT_FILE, 0, "/var/audit.log", 0), 0);
  ASSERT_EQ(vpiPropertySetInteger(adapter_, PROP_ADAPTER_KEEP_LOCAL, 0, 0), 0);
  EXPECT_STREQ(inst_->auditFile, "/var/audit.log");
  EXPECT_EQ(inst_->keepLocal, 0);
  EXPECT_EQ(Integer(1000), 0);  // an own property not attached keeps its empty value
}

}  // namespace
