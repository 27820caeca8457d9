/*
 * Creates, writes and reopens the spool files of uploads, keeping each file's descriptor and
 * written bytes within its spool lease. create picks an unnamed file when the lease's budget asks
 * for one, else a named one; write charges the lease before it appends; rewind turns a named file
 * into a read descriptor and drops its name; remove, run by the destructor and by move assignment,
 * closes the descriptor, gives it back to the lease and unlinks any name left.
 */
#include "server/http/body/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace vantor::server::http::body {
namespace {

// A named file, created exclusively with mode 0600; -1 when none can be.
int create_named(std::string& path) {
  path = temp_directory();
  if (path.back() != '/') path += '/';
  // mkostemp replaces the six X characters in place, so `path` ends up holding the created file's
  // name.
  path += "vantor-upload-XXXXXX";
  return ::mkostemp(path.data(), O_CLOEXEC);
}

// A file without a name. Where the file system has no O_TMPFILE, a named file loses its name at
// once: only a crash in that instant can leave it behind.
int create_unnamed() {
  const int fd = ::open(temp_directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path;
  const int named = create_named(path);
  // The name is unlinked at once, and `path` is local here, so the TempFile built from this
  // descriptor keeps no name.
  if (named >= 0) ::unlink(path.c_str());
  return named;
}

}  // namespace

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

std::optional<TempFile> TempFile::create(memory::SpoolLease lease) {
  std::string path;
  // Without a budget, the file is always named.
  const bool unnamed = lease.budget() != nullptr && lease.budget()->unnamed_files();
  const int fd = unnamed ? create_unnamed() : create_named(path);
  if (fd < 0) return std::nullopt;
  return TempFile(std::move(path), fd, std::move(lease));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)), lease_(std::move(other.lease_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    // This object's own file is removed first, so its descriptor and name are not left behind when
    // it takes over the other's.
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::close_descriptor() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lease_.give_descriptor();
}

void TempFile::remove() noexcept {
  close_descriptor();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

SpoolOutcome TempFile::write(std::string_view bytes) {
  if (fd_ < 0) return SpoolOutcome::kFailed;
  if (!lease_.take_bytes(bytes.size())) return SpoolOutcome::kNoRoom;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SpoolOutcome::kFailed;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return SpoolOutcome::kOk;
}

void TempFile::close() {
  // An unnamed file keeps its descriptor, since closing it would lose the content.
  if (!path_.empty()) close_descriptor();
}

SpoolOutcome TempFile::rewind() {
  if (path_.empty()) {
    if (fd_ < 0) return SpoolOutcome::kFailed;
    return ::lseek(fd_, 0, SEEK_SET) == 0 ? SpoolOutcome::kOk : SpoolOutcome::kFailed;
  }
  close_descriptor();
  if (!lease_.take_descriptor()) {
    remove();
    return SpoolOutcome::kNoRoom;
  }
  // The name is dropped whether or not the open succeeds, so a failed rewind leaves nothing on
  // disk.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ::unlink(path_.c_str());
  path_.clear();
  if (fd_ < 0) {
    lease_.give_descriptor();
    return SpoolOutcome::kFailed;
  }
  return SpoolOutcome::kOk;
}

ssize_t TempFile::read(std::span<char> into) const {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace vantor::server::http::body
