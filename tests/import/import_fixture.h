// import_fixture.h — databases for the importer's tests, their export, runs
// of dbimport as a library call in a child process, and a reader of
// database files that is not the importer's own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace import_test {

using Bytes = std::vector<uint8_t>;

struct Result {
  int code;
  std::string out;
  std::string err;
};

// dbimport's body run in a child process (standard output and error kept).
Result runImport(const std::vector<std::string>& args);
// A program file run through the shell; its exit code, output in `out`.
int runProgram(const std::string& command, std::string* out = nullptr);

// A database of the current generation NAME in the current directory, made
// by mkolddb (seed, contacts) and the conversion (dbconvert).
void makeConverted(const std::string& name, int contacts, int seed);
// dbexport of NAME in `format` into directory `out` (made when missing);
// for sqlite the file out/NAME.sqlite.
void exportTo(const std::string& name, const std::string& format, const std::string& out);
// The input most tests import: makeConverted of SRC, exported by exportTo
// in `format` into exp.
void makeExported(const std::string& format, int contacts, int seed);

// The slots of a table's data file after the catalog record, each
// `size` bytes, free slots (the deletion marker) left out.
std::vector<Bytes> recordsOf(const std::string& dataFile);
// The bytes of a file after its 198-byte header.
Bytes bodyOf(const std::string& file);
// The records of a table in the order of index k, through the database API.
std::vector<Bytes> inIndexOrder(const std::string& name, const char* dataExt, const char* indexExt, int k);

// "" when both lists of records are equal, else where they first differ.
std::string difference(const std::vector<Bytes>& got, const std::vector<Bytes>& want);

// The names of the files in the current directory, sorted.
std::vector<std::string> filesHere();
// Every file of the current directory with its bytes (folders as "/").
std::map<std::string, Bytes> stateHere();

std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& bytes);

}  // namespace import_test
