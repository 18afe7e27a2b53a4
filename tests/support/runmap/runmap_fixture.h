// A test fixture for runs through RunMap: a home, a temporary and a map
// directory of the case's own, maps written from their text, and a command
// string run with its code, message and echoed output taken back.
// Each case runs in a process of its own (one CTest entry per case), so the
// runtime's one-time start sees this case's directories.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "exitparam.h"
#include "exitparam_text.h"
#include "runtime/commandrun/rundriver.h"
#include "tests/support/testenv.h"

namespace qrx::test {

class RunMapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(home_ / "bin");
    setenv("QRX_HOME_DIR", home_.path().c_str(), 1);
    setenv("QRX_TMP_DIR", tmp_.path().c_str(), 1);
  }

  struct Result {
    int code;
    std::string message;
    std::string echo;
  };

  // Runs cmd with the request flags, record size and lpv given.
  static Result Run(const std::string& cmd, uint8_t flags = 0, uint32_t size = EXITPARAM_SIZE,
                    void* lpv = nullptr) {
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.lpv = lpv;
    ep.dwSize = size;
    std::string text = cmd;
    ep.lpDataToApp = text.data();
    ep.dwToLen = static_cast<uint32_t>(text.size());
    ep.szErrMsg[EXITPARAM_FLAGS_OFFSET - 68] = static_cast<char>(flags);
    RunMap(&ep);
    // The whole message: a failure's reason may run past the record's field.
    Result r{ep.nReturn, ExitParamMessageText(ep), ""};
    if (ep.lpDataFromApp) r.echo.assign(static_cast<char*>(ep.lpDataFromApp), ep.dwFromLen);
    std::free(ep.lpDataFromApp);
    EXPECT_EQ(ep.dwSize, static_cast<uint32_t>(EXITPARAM_SIZE));
    return r;
  }

  // Writes maps/<name>.qmc; the map's path without its extension.
  std::string Map(const std::string& name, const std::string& body) {
    WriteFile(dir_ / (name + ".qmc"), "QRXMAP 1\n" + body);
    return dir_ / name;
  }

  TempDir home_{"runmap_home"}, tmp_{"runmap_tmp"}, dir_{"runmap_maps"};
};

}  // namespace qrx::test
