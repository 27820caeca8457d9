/*
 * Owns the temporary files that spooled uploads go to, from creation to removal. create() makes a
 * fresh file with mkostemp under temp_directory(), and write() appends to it. close() frees the
 * descriptor but keeps the name. open_and_remove() reopens the file read-only and unlinks its
 * name, so only the returned FileDescriptor keeps the content. The destructor and move assignment
 * go through remove(), which closes and unlinks; a moved-from TempFile holds an empty path and -1,
 * so it unlinks nothing.
 */
#include "server/http/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace vantor::server::http {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t FileDescriptor::read(std::span<char> into) const {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

std::optional<TempFile> TempFile::create() {
  std::string path = temp_directory();
  // temp_directory() never returns an empty string, so back() always has a character to look at:
  // "/tmp" becomes "/tmp/vantor-upload-XXXXXX".
  if (path.back() != '/') path += '/';
  path += "vantor-upload-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return TempFile(std::move(path), fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

void TempFile::remove() noexcept {
  close();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

bool TempFile::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write, say 3 of 10 bytes, leaves the other 7 for the next pass of the loop.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<FileDescriptor> TempFile::open_and_remove() {
  close();
  if (path_.empty()) return std::nullopt;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  // The name is unlinked whether or not the open succeeded, so a failed open leaves no file
  // behind.
  remove();
  if (fd < 0) return std::nullopt;
  return FileDescriptor(fd);
}

}  // namespace vantor::server::http
