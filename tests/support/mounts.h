// Small or read-only file systems for tests of a full disk or of a folder the
// server cannot change. The test process first moves into a mount namespace
// of its own, which the processes it starts inherit: nothing it mounts shows
// outside, and nothing outlives the process.
#pragma once

#include <memory>
#include <string>

namespace qrx::test {

// Once per process, before it starts a thread (the kernel refuses a new
// mount namespace to a process whose threads share its file-system state).
// False with *why filled when mounts are not possible here (no privilege).
bool EnterPrivateMounts(std::string* why);

// A mount over a folder, taken away when the object goes.
class ScopedMount {
 public:
  // An empty tmpfs of `bytes` bytes over dir.
  static std::unique_ptr<ScopedMount> Tmpfs(const std::string& dir, size_t bytes, std::string* why);
  // dir itself, read-only from now on (its files stay as they were).
  static std::unique_ptr<ScopedMount> ReadOnly(const std::string& dir, std::string* why);
  // `file` seen at `over` (an existing file) from now on, for example a
  // private hosts file over the system's.
  static std::unique_ptr<ScopedMount> BindFile(const std::string& file, const std::string& over, std::string* why);
  // A tmpfs made by Tmpfs given `bytes` bytes from now on; true when done.
  bool Resize(size_t bytes);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

 private:
  explicit ScopedMount(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace qrx::test
