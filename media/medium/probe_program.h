// The probe program: the separate program that tells what file system is on a medium. It is
// started with the medium's BSD name as its only argument and prints a property list (a
// dictionary) on its standard output; exit status 0 means the list is valid, 1 and 13 that the
// medium is restricted.
//
// A probe that does not end on its own is killed at a time limit, and one that prints far more
// than any answer holds is killed at KVProbeOutputLimit, so that no probe can block its caller or
// fill its memory. The output is read while the program runs: an answer larger than a pipe holds
// cannot stall it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The most output an answer may take. An answer is one small dictionary; a megabyte is far past it.
inline constexpr size_t KVProbeOutputLimit = 1 << 20;

struct KVProbeRun {
  // The exit status; for a program that did not exit on its own (a crash, a kill, the time or
  // output limit), 128 plus the number of the signal that ended it, so that no such end reads as
  // an exit status of 1 or 13.
  int status = 0;
  std::string output;  // standard output only; its error output is dropped
};

// Runs `program` with the argument `bsdName` until it ends or `timeLimit` has passed. Throws
// std::runtime_error when it cannot be started.
KVProbeRun KVRunProbeProgram(const std::string& program, const std::string& bsdName, std::chrono::milliseconds timeLimit);
