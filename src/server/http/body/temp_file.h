// Temporary files of a request (uploads spooled to disk), created new in the directory named by
// TMPDIR, else /tmp, private to the process (mode 0600), and gone when their owner lets go of them.
//
// A file without a name (O_TMPFILE) leaves nothing behind even when the process is killed, but
// lives only as long as its descriptor; so files are unnamed when the spool budget has a
// descriptor for every file it allows. Otherwise a file is named "vantor-upload-" and six random
// characters (exclusive create, nothing of the client's in it), holds a descriptor only while it
// is written or read, and loses its name when it is opened for reading or dropped.
#pragma once

#include "server/http/memory/spool_budget.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vantor::server::http::body {

enum class SpoolOutcome : std::uint8_t {
  kOk,
  kNoRoom,  // the spool budget has no room for it
  kFailed,  // the system refused (no space, an I/O error, no directory)
};

class TempFile {
 public:
  // A new, empty file open for writing, whose file and descriptor `lease` already holds (its
  // budget says whether the file gets a name); nullopt when none can be created.
  static std::optional<TempFile> create(memory::SpoolLease lease);
  // The same without a budget: a named file.
  static std::optional<TempFile> create() { return create(memory::SpoolLease(nullptr)); }

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();  // closes and removes the file

  // Appends all of `bytes`, which count in the budget first.
  SpoolOutcome write(std::string_view bytes);
  // Writing has ended: a named file gives its descriptor back (a form may hold many files).
  void close();
  // Makes the content readable from its start. A named file is opened again, taking a descriptor,
  // and loses its name at once: the content then lives only as long as the descriptor. It is
  // removed all the same when it cannot be opened.
  SpoolOutcome rewind();
  // Reads into the start of `into`, retrying interruptions: the count (0 at the end), -1 on error.
  ssize_t read(std::span<char> into) const;

  // The file's name; empty for an unnamed file and once the name is removed.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  TempFile(std::string path, int fd, memory::SpoolLease lease)
      : path_(std::move(path)), fd_(fd), lease_(std::move(lease)) {}
  void close_descriptor() noexcept;
  void remove() noexcept;

  std::string path_;  // empty once removed, or when the file never had a name
  int fd_ = -1;
  memory::SpoolLease lease_;
};

// The directory where temporary files are created: TMPDIR when set and not empty, else /tmp.
std::string temp_directory();

}  // namespace vantor::server::http::body
