// The class families of the platform library: paged streams, traces and
// scope traces, exceptions with their tables, and the tree container.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/qrixpi_classes.h"
#include "tests/support/testenv.h"

namespace {

// The text is the same for each page size from 1 to 5, so the page borders move through it. The
// \r\n pair at offsets 3 and 4 is split with sizes 1, 2 and 4 and whole with 3 and 5.
TEST(VpiStream, DelimitersAreFoundAcrossPages) {
  for (size_t page = 1; page <= 5; ++page) {
    CVpiStream s;
    s.SetPageSize(page);
    const std::string text = "abc\r\nde|f]g";
    s.Write(text.data(), text.size());
    s.Seek(0, 0);
    static const char crlf[] = "\r\n";
    const VPI_DELIM list[] = {{"|", 1}, {crlf, 2}, {"]", 1}, {nullptr, 0}};
    int idx = -1;
    // The "|" comes first in the list, but the nearest delimiter wins: \r\n at 3, entry 1.
    EXPECT_EQ(s.GetDelimitedLength(list, &idx), 3) << page;
    EXPECT_EQ(idx, 1);
    s.Seek(5, 0);
    // From offset 5 the "|" at 7 is 2 bytes away; the result counts from the position, not from
    // the start.
    EXPECT_EQ(s.GetDelimitedLength(list, &idx), 2);
    EXPECT_EQ(idx, 0);
    s.Seek(11, 0);
    EXPECT_EQ(s.GetDelimitedLength(list, &idx), -1);
    EXPECT_EQ(idx, -1);
    // ReadPage hands out the rest of each page in turn.
    s.Seek(0, 0);
    std::string back;
    const char* data;
    size_t len;
    while (s.ReadPage(&data, &len)) {
      EXPECT_LE(len, page);
      back.append(data, len);
    }
    EXPECT_EQ(back, text);
    // The position was at 11 after the last page and must be pulled back to the new end, so the
    // stream reads as finished.
    s.SetSize(4);
    EXPECT_EQ(s.GetSize(), 4);
    EXPECT_TRUE(s.IsEnd());
    // Appending after the cut must continue right behind the \r, giving 5 bytes although 8 are
    // asked for below.
    s.Write("Z", 1);
    char buf[8] = {0};
    s.Seek(0, 0);
    EXPECT_EQ(s.Read(buf, sizeof buf), 5u);
    EXPECT_EQ(std::string(buf, 5), "abc\rZ");
  }
}

// Mixes copied bytes, a page filled in place and a page owned by the caller, and reads them back
// as one sequence.
TEST(VpiStream, PagesFormattedInPlaceAndCallerPages) {
  CVpiStream s;
  s.Write("ab", 2);
  char* p = s.NewPage(10);
  memcpy(p, "0123456789", 10);
  // Ten bytes were placed but only 4 are counted, so "456789" must not show up in the stream.
  s.WritePage(4);
  const char outside[] = "xyz";
  s.AppendPage(outside, 3);
  EXPECT_EQ(s.GetSize(), 9);
  std::string all(9, '\0');
  // Going back further than the start stops at 0.
  s.Seek(-100, 1);
  EXPECT_EQ(s.Tell(), 0);
  s.Read(all.data(), 9);
  EXPECT_EQ(all, "ab0123xyz");
}

// Goes through the life of a trace: closed, opened, scopes that end in different ways, appending
// and truncating. Exceptions and their message tables follow.
TEST(VpiTrace, LinesScopesAndExceptions) {
  qrx::test::TempDir dir("vpitrace");
  CVpiTrace t;
  t.Printf(0, "dropped while closed");
  ASSERT_EQ(t.Open((dir / "t.log").c_str(), 0), 0);
  t.Printf(2, "line %d", 1);
  {
    // A scope that ends normally with no result set leaves no line.
    CVpiTraceFunc ok(&t, "Quiet");
  }
  try {
    CVpiTraceFunc f(&t, "Scope");
    // The scope is left by unwinding. Its line is expected to show -2, not the exception's own
    // code -1102.
    throw CVpiException(-1102, "f", nullptr, 0);
  } catch (const CVpiException&) {
  }
  {
    CVpiTraceFunc set(&t, "Set");
    // A result set by hand is reported when the scope ends, without any exception.
    set.SetResult(-7);
  }
  t.Close();
  // The trace starts with its heading line.
  const std::string heading = "qrx adapter trace started ";
  std::string text = qrx::test::ReadFile(dir / "t.log");
  EXPECT_EQ(text.rfind(heading, 0), 0u) << text;
  EXPECT_EQ(text.substr(text.find('\n') + 1), "line 1\n*ERR: in Scope (-2)\n*ERR: in Set (-7)\n");
  // A new trace is the server user's alone.
  struct stat st {};
  ASSERT_EQ(stat((dir / "t.log").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits, so the comparison is
  // exact.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(t.Open((dir / "t.log").c_str(), 1), 0);
  t.Printf(0, "more");
  t.Close();
  EXPECT_EQ(qrx::test::ReadFile(dir / "t.log"), text + "more\n");
  ASSERT_EQ(t.Open((dir / "t.log").c_str(), 0), 0);  // truncates
  t.Close();
  text = qrx::test::ReadFile(dir / "t.log");
  EXPECT_EQ(text.rfind(heading, 0), 0u) << text;
  EXPECT_EQ(text.find("line 1"), std::string::npos) << text;
  EXPECT_EQ(t.Open((dir / "missing/t.log").c_str(), 0), -1);

  static const VPI_ERR_MSG table[] = {{-1, "one"}, {-2, "two"}};
  // The text comes from the table entry whose code equals the exception's: -2 gives "two".
  CVpiException e(-2, "Func", table, 2);
  EXPECT_EQ(e.GetRC(), -2);
  EXPECT_STREQ(e.GetText(), "two");
  EXPECT_STREQ(e.GetFunc(), "Func");
  VpiSetLastException(e);
  ASSERT_NE(VpiGetLastException(), nullptr);
  EXPECT_STREQ(VpiGetLastException()->GetText(), "two");
}

// Four threads write 500 lines each to one trace; the order may vary, but no line may be broken or
// lost.
TEST(VpiTrace, LinesFromManyThreadsStayWhole) {
  qrx::test::TempDir dir("vpitrace");
  CVpiTrace t;
  ASSERT_EQ(t.Open((dir / "t.log").c_str(), 0), 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&t, k] {
      for (int i = 0; i < 500; ++i) t.Printf(0, "thread %d line %03d end", k, i);
    });
  for (auto& th : threads) th.join();
  t.Close();
  std::string all = qrx::test::ReadFile(dir / "t.log");
  EXPECT_EQ(all.rfind("qrx adapter trace started ", 0), 0u);
  size_t lines = 0, pos = all.find('\n') + 1, next;
  while ((next = all.find('\n', pos)) != std::string::npos) {
    std::string line = all.substr(pos, next - pos);
    // The line is rebuilt from its thread digit at 7 and its three-digit number at 14. Text mixed
    // in from another thread makes the two differ.
    EXPECT_EQ(line, "thread " + line.substr(7, 1) + " line " + line.substr(14, 3) + " end");
    ++lines;
    pos = next + 1;
  }
  EXPECT_EQ(lines, 2000u);
}

// Clones a node with its child, links the copy in beside it, and then removes the original to show
// that the copy stands alone.
TEST(VpiTree, ChildrenClonesAndDetaching) {
  CVpiTree<int> tree;
  auto* root = tree.Root();
  auto* a = CVpiTree<int>::NewLastChild(root, 1);
  CVpiTree<int>::NewLastChild(a, 11);
  CVpiTree<int>::NewLastChild(root, 2);
  auto* copy = CVpiTree<int>::Clone(a);
  CVpiTree<int>::InsertAfter(a, copy);
  std::string order;
  for (auto* n = root->first; n; n = n->next) {
    order += std::to_string(n->data);
    for (auto* c = n->first; c; c = c->next) order += "(" + std::to_string(c->data) + ")";
  }
  // Each top node is followed by its children in brackets, so the copy is seen to have brought its
  // own 11 along.
  EXPECT_EQ(order, "1(11)1(11)2");
  // Detaching comes before deleting, so that root and the copy no longer point to the node when it
  // is freed.
  CVpiTree<int>::Detach(a);
  CVpiTree<int>::Delete(a);
  EXPECT_EQ(root->first, copy);
  EXPECT_EQ(root->last->data, 2);
  CVpiTree<int>::DeleteChildren(root);
  // Both ends must be reset, or a later append would start from a freed node.
  EXPECT_EQ(root->first, nullptr);
  EXPECT_EQ(root->last, nullptr);
}

}  // namespace
