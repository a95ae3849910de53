// cli.h — the command-line conventions every program shares; the main
// header of common/, what the programs share above the storage layer: the
// command line (here), the names of a database's files (paths.h), files of
// their own written whole and committed (durable.h), the progress lines
// (progress.h) and a child process with its output relay (child.h).
//
//   NAME --help, NAME -h    usage on standard output, exit 0
//   NAME --version          "NAME (contactdb) VERSION" on standard output, exit 0
//   a wrong option or value "NAME: unknown option '--x'" or
//                           "NAME: bad value for --seed: 'x'", then
//                           "Try 'NAME --help'." on standard error, exit 2
//
// Exit codes of the programs of our own: 0 success, 1 failure, 2 usage.
// The conversion stages, dbmend and timeform keep the exit codes and usage
// texts they have always had; they answer only a lone --help or --version.
#pragma once

#include <cstdio>
#include <string>

namespace cli {

constexpr int kExitUsage = 2;

// Writes "NAME (contactdb) VERSION\n" to standard output.
void printVersion(const char* program);

// For a program that prints its usage text with usage(stream): when the
// command line is exactly "--help" or exactly "--version", answers it on
// standard output and returns true with status 0; otherwise returns false
// and leaves status alone.
bool answerLoneOption(int argc, const char* const* argv, const char* program,
                      void (*usage)(std::FILE* out), int& status);

// True when arg is "-h" or "--help".
bool isHelp(const char* arg);

// For a program that takes -h, --help and --version among its options:
// when arg is one of them, writes `usage` or the version line to standard
// output and answers true (the program then ends with status 0).
bool answerInfoOption(const char* arg, const char* program, const char* usage);

// An option value with its ASCII capitals made small: option values are
// taken in any letter case (--format CSV, --encoding CP437).
std::string lowerCase(std::string v);

// Writes "NAME: " and the formatted text, a line end and the hint; returns
// kExitUsage. The functions below are its common cases.
int usageError(const char* program, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes "NAME: unknown option 'OPTION'" and the hint; returns kExitUsage.
int unknownOption(const char* program, const char* option);
// Writes "NAME: bad value for OPTION: 'VALUE'" and the hint; returns kExitUsage.
int badValue(const char* program, const char* option, const char* value);
// Writes "NAME: option 'OPTION' needs a value" and the hint; returns kExitUsage.
int missingValue(const char* program, const char* option);
// Writes "NAME: unexpected argument 'ARG'" and the hint; returns kExitUsage.
int extraArgument(const char* program, const char* arg);
// Writes "NAME: no database name given" and the hint; returns kExitUsage.
int missingDatabase(const char* program);

// Every report reaches its reader or the run fails: registered at the start
// of a program's main, this makes its exit (a return from main or an exit
// anywhere) flush and close standard output and then standard error. When
// standard output fails (a full disk, a closed pipe), the program writes
// "NAME: write error: REASON" (or "NAME: write error" when the system gave
// no reason) to standard error and ends with `failureCode` instead of the
// code it was ending with; when standard error fails, it ends so without a
// word. A standard output that was closed before the program started and
// was never written to is no failure.
void checkOutputAtExit(const char* program, int failureCode);

}  // namespace cli
