/*
 * Wraps POSIX calls for directory creation, atomic whole-file replacement and whole-file reads,
 * and turns errno into errors named by the operation and the path. A small descriptor owner closes
 * the descriptor on every early return. Its Release lets the atomic write close the file itself,
 * so that a close error can be reported.
 */
#include "internal/platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace platform {

namespace {

util::Error Errno(std::string_view op, const std::string& path, int err) {
  return util::Error::FromErrno(fmt::format("{} {}", op, path), err);
}

// Closes the descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

util::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of the data. The loop resumes after whatever was taken, and on EINTR
  // it retries the same range.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(Errno("write", path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace

util::Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return util::Failf("mkdir: empty path");
  // Walk down from the root, creating each missing level.
  std::vector<std::string> levels;
  // Collects the path and then each shorter parent, stopping at the root or at an empty relative
  // parent: "/a/b" gives "/a/b", "/a" and "a/b" gives "a/b", "a". The reversed loop below then
  // creates them outermost first.
  for (std::filesystem::path p(path); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    levels.push_back(p.string());
    if (p == p.parent_path()) break;
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST on something that is not a directory is reported as ENOTDIR, so a file in the way
    // reads as such.
    if (err == EEXIST) err = ENOTDIR;
    return util::Fail(Errno("mkdir", *it, err));
  }
  return {};
}

util::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::filesystem::path target(path);
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  // Unique per writer, so two processes saving at once never share one.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp fills in the Xs of tmp in place and creates the file readable and writable by its
  // owner only.
  Fd file{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (file.fd < 0) return util::Fail(Errno("create", tmp, errno));
  auto fail = [&](util::Error e) {
    ::unlink(tmp.c_str());
    return util::Fail(std::move(e));
  };
  if (auto st = WriteAll(file.fd, data, tmp); !st) return fail(st.error());
  // fchmod sets the mode exactly, without the umask. Any failure up to and including the rename
  // unlinks the temporary file through fail.
  if (::fchmod(file.fd, mode) != 0) return fail(Errno("chmod", tmp, errno));
  if (::fsync(file.fd) != 0) return fail(Errno("sync", tmp, errno));
  // Release comes first, so the destructor does not close the descriptor a second time.
  if (::close(file.Release()) != 0) return fail(Errno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Errno("rename", tmp, errno));
  // The rename itself reaches the disk only with the directory.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The rename has already taken effect, so failing to open or sync the directory does not fail
  // the call.
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

util::Result<std::string> ReadFile(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return util::Fail(Errno("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(Errno("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace platform
