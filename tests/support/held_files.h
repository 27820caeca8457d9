// What a process holds of a directory's files, measured from the file system and /proc: the files
// named in the directory and the unnamed ones (O_TMPFILE, or removed while open) that only the
// process's descriptors still reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace vantor::server::testing {

struct HeldFiles {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  bool operator==(const HeldFiles&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const HeldFiles& held) {
    return out << held.files << " files of " << held.bytes << " bytes";
  }
};

// Each file counts once, however many names and descriptors reach it. `process` is a pid, or
// "self".
HeldFiles held_files(const std::filesystem::path& dir, const std::string& process);

}  // namespace vantor::server::testing
