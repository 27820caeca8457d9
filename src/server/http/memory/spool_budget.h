// One budget for what uploads hold on disk while their forms are read and sent: the bytes written
// to temporary files, the files themselves and the descriptors open on them, shared by every
// worker thread. Clients without credentials can send forms (they are read whole before anything
// else), so without it a few connections could fill the temporary directory, its inodes or the
// process's descriptors.
#pragma once

#include "server/http/memory/quota.h"

#include <cstdint>

namespace vantor::server::http::memory {

struct SpoolBudget {
  SpoolBudget(std::uint64_t byte_limit, std::uint64_t file_limit, std::uint64_t descriptor_limit)
      : bytes(byte_limit), files(file_limit), descriptors(descriptor_limit) {}

  // Whether every file may keep its descriptor for as long as it lives: it then needs no name, so
  // that nothing is left behind when the process ends without cleaning up.
  bool unnamed_files() const { return descriptors.limit() >= files.limit(); }

  Quota bytes;
  Quota files;
  Quota descriptors;
};

// What one temporary file holds of a budget, given back when it goes. Without a budget (tests,
// tools) everything is granted.
class SpoolLease {
 public:
  explicit SpoolLease(SpoolBudget* budget) noexcept : budget_(budget) {}
  SpoolLease(SpoolLease&& other) noexcept;
  SpoolLease& operator=(SpoolLease&& other) noexcept;
  ~SpoolLease() { release(); }

  bool take_file();
  bool take_bytes(std::uint64_t count);
  bool take_descriptor();
  void give_descriptor();

  SpoolBudget* budget() const { return budget_; }

 private:
  void release() noexcept;

  SpoolBudget* budget_;
  std::uint64_t bytes_ = 0;
  bool file_ = false;
  bool descriptor_ = false;
};

}  // namespace vantor::server::http::memory
