// What a process holds of a directory's files, measured from the file system and /proc: the files
// named in the directory and the unnamed ones (O_TMPFILE, or removed while open) that only the
// process's descriptors still reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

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

// The descriptors of a process open on files in `dir`, named or not. `process` is a pid, or
// "self".
std::size_t descriptors_into(const std::filesystem::path& dir, const std::string& process);

// A new empty directory of the test's own under the system's temporary directory, named from
// `prefix` (mode 0700); throws std::system_error when none can be made.
std::filesystem::path make_scratch_directory(std::string_view prefix);

}  // namespace vantor::server::testing
