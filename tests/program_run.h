// program_run.h — running a program of the project from a test, its output
// captured.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace programrun {

struct Output {
  int code;
  std::string out;
  std::string err;
};

inline std::string slurp(const char* file) {
  const std::vector<uint8_t> b = testsupport::readFile(file);
  return std::string(b.begin(), b.end());
}

// The program and its arguments, each quoted for the shell.
inline std::string commandLine(const char* program, const std::vector<std::string>& args) {
  std::string cmd = std::string("'") + program + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  return cmd;
}

// Runs a program in the current directory with its input closed; its
// output lands in run.out and run.err. `limitSeconds`, when given, ends a
// run that takes longer (exit code 124).
inline Output run(const char* program, const std::vector<std::string>& args, int limitSeconds = 0) {
  std::string cmd = commandLine(program, args) + " >run.out 2>run.err </dev/null";
  if (limitSeconds > 0) cmd = "timeout " + std::to_string(limitSeconds) + " " + cmd;
  const int st = std::system(cmd.c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp("run.out"), slurp("run.err")};
}

}  // namespace programrun
