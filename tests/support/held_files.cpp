#include "held_files.h"

#include <set>
#include <system_error>
#include <utility>

#include <cerrno>
#include <stdlib.h>
#include <sys/stat.h>

namespace vantor::server::testing {
namespace {

// Calls `each` with every descriptor (its /proc path) of a process open on a file in `dir`.
template <class Each>
void for_descriptors_into(const std::filesystem::path& dir, const std::string& process, Each each) {
  std::error_code gone;  // a descriptor may go while it is listed
  const std::string inside = dir.string() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + process + "/fd", gone)) {
    if (std::filesystem::read_symlink(entry.path(), gone).string().starts_with(inside)) each(entry.path());
  }
}

}  // namespace

HeldFiles held_files(const std::filesystem::path& dir, const std::string& process) {
  std::set<std::pair<dev_t, ino_t>> seen;
  HeldFiles held;
  auto count = [&](const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && seen.emplace(info.st_dev, info.st_ino).second) {
      ++held.files;
      held.bytes += static_cast<std::uintmax_t>(info.st_size);
    }
  };
  std::error_code gone;  // a file may go while it is listed
  for (const auto& entry : std::filesystem::directory_iterator(dir, gone)) count(entry.path());
  for_descriptors_into(dir, process, count);
  return held;
}

std::size_t descriptors_into(const std::filesystem::path& dir, const std::string& process) {
  std::size_t open = 0;
  for_descriptors_into(dir, process, [&](const std::filesystem::path&) { ++open; });
  return open;
}

std::filesystem::path make_scratch_directory(std::string_view prefix) {
  std::string dir = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + dir);
  return dir;
}

}  // namespace vantor::server::testing
