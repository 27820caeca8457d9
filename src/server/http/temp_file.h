// Temporary files of a request (uploads spooled to disk): each created new under a fresh name that
// owes nothing to the client (mkstemp: mode 0600, exclusive create) in the directory named by
// TMPDIR, else /tmp, and removed when its owner lets go of it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace vantor::server::http {

// An open descriptor, closed when dropped.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  [[nodiscard]] int get() const noexcept { return fd_; }
  // Reads into the start of `into`, retrying interruptions: the count (0 at the end), -1 on error.
  ssize_t read(std::span<char> into) const;

 private:
  int fd_;
};

class TempFile {
 public:
  // A new, empty file open for writing; nullopt when none can be created.
  static std::optional<TempFile> create();

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();  // closes and removes the file

  // Appends all of `bytes`; false on failure.
  bool write(std::string_view bytes);
  // Closes the descriptor (a form may hold many files); the file stays until read or dropped.
  void close();
  // Opens the file for reading and removes its name at once: the content then lives only as long
  // as the descriptor. Nullopt when the file cannot be opened (it is removed all the same).
  std::optional<FileDescriptor> open_and_remove();

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void remove() noexcept;

  std::string path_;  // empty once removed
  int fd_ = -1;
};

// The directory where temporary files are created: TMPDIR when set and not empty, else /tmp.
std::string temp_directory();

}  // namespace vantor::server::http
