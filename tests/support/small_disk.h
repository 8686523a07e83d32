// A full disk that only the test sees: a small tmpfs mounted in a private
// mount namespace of a child process. The body runs in that child and gives
// back an empty text when all held, or what went wrong. As root the child
// makes the namespace directly; otherwise it makes a user namespace first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace ambrel::testing {

struct SmallDiskOutcome {
  std::string skipped;  // why no small disk could be made; empty when the body ran
  std::string failure;  // what the body reported; empty when it held
};

// Runs body(dir) in a child process where dir is a fresh tmpfs of `bytes`.
// The body must not use gtest assertions (they would not reach the parent).
SmallDiskOutcome onSmallDisk(size_t bytes, const std::function<std::string(const std::string& dir)>& body);

// Fills the filesystem holding dir with a file named name until a write
// fails with ENOSPC; returns the bytes written.
size_t fillDisk(const std::string& dir, const std::string& name = "filler");

}  // namespace ambrel::testing
