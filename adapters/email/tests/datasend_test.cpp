// Sending message data after "DATA": line ends, dot-stuffing, lines longer
// than the line buffer, a source without a last line end, an empty source,
// and a refused end of data. The server end is a socket pair whose other
// side a thread answers like an SMTP server and records byte for byte.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "adapters/common/wsock.h"
#include "adapters/email/session.h"

namespace {

// One DATA exchange: "354" to the command, then `finalReply` to the end of
// the data. Everything the client sent is kept.
class FakeServer {
 public:
  explicit FakeServer(const char* finalReply = "250 queued") : final_(finalReply) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    ws_ = WSANewContext(nullptr);
    ws_->sock[0] = fds_[0];
    snprintf(ws_->successChars, sizeof ws_->successChars, "2");
    snprintf(ws_->dataGoChars, sizeof ws_->dataGoChars, "3");
    ws_->multiLineReplies = 1;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeServer() {
    shutdown(fds_[0], SHUT_RDWR);
    thread_.join();
    close(fds_[0]);
    close(fds_[1]);
    free(ws_);
  }
  WSInfo* ws() { return ws_; }
  // The wire bytes after the DATA command line.
  std::string Data() {
    shutdown(fds_[0], SHUT_WR);
    thread_.join();
    thread_ = std::thread([] {});
    return wire_;
  }

 private:
  void Serve() {
    std::string got;
    char buffer[4096];
    bool inData = false;
    for (;;) {
      const ssize_t n = read(fds_[1], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
      if (!inData && got.find("\r\n") != std::string::npos) {
        EXPECT_EQ(got.substr(0, 6), "DATA\r\n");
        got.erase(0, 6);
        inData = true;
        Reply("354 go ahead");
      }
      if (inData && (got == ".\r\n" || (got.size() >= 5 && got.compare(got.size() - 5, 5, "\r\n.\r\n") == 0))) {
        wire_ = got;
        Reply(final_);
        inData = false;
        got.clear();
      }
    }
  }
  void Reply(const std::string& line) {
    const std::string text = line + "\r\n";
    EXPECT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int fds_[2] = {-1, -1};
  WSInfo* ws_ = nullptr;
  std::string final_;
  std::string wire_;
  std::thread thread_;
};

TEST(DataSend, LineEndsDotStuffingAndTheEndOfData) {
  const std::string longLine(3000, 'x');
  const struct {
    std::string source, wire;
  } cases[] = {
      {"a\r\n.b\n", "a\r\n..b\r\n.\r\n"},
      {"", ".\r\n"},
      {"last line has no end", "last line has no end\r\n.\r\n"},
      {".x", "..x\r\n.\r\n"},
      {"\n\n.\n", "\r\n\r\n..\r\n.\r\n"},
      // 2048 characters go out as a raw block; the rest of the line is not
      // stuffed although it starts with a dot.
      {"." + std::string(2047, 'y') + ".z\n", ".." + std::string(2047, 'y') + ".z\r\n.\r\n"},
      {longLine + "\n", longLine + "\r\n.\r\n"},
      {"bare\rcr\n", "bare\rcr\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    EXPECT_EQ(_SendDataMemoryBlock(server.ws(), static_cast<int>(c.source.size()), c.source.data(), 9), 1);
    const std::string wire = server.Data();
    EXPECT_EQ(wire, c.wire) << "source: " << c.source.substr(0, 40);
  }
}

TEST(DataSend, AFileSourceIsReadFromItsStart) {
  FakeServer server;
  FILE* f = tmpfile();
  fputs("Subject: s\n\n.hidden\nend", f);
  EXPECT_EQ(_SendData(server.ws(), f, 9), 1);
  EXPECT_EQ(server.Data(), "Subject: s\r\n\r\n..hidden\r\nend\r\n.\r\n");
  fclose(f);
}

TEST(DataSend, ARefusedEndOfDataFailsTheSend) {
  FakeServer server("554 5.7.1 rejected");
  const char text[] = "body\n";
  EXPECT_EQ(_SendDataMemoryBlock(server.ws(), 5, text, 9), 0);
  EXPECT_EQ(server.ws()->lastFailCode, 554);
  server.Data();
}

}  // namespace
