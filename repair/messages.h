// messages.h — the texts of dbmend that more than one step writes: the
// check before the first write reports a table it refuses with the same
// words as the pass that would have failed on it.
#pragma once

namespace repair::msg {

inline constexpr char kBadOpen[] = "lioBadOpen() failed badly...can't continue.\n";
inline constexpr char kNoSize[] = "can't find the size of %s...can't continue.\n";
inline constexpr char kHeaderReadFailed[] = "ISAM header read failed\n";
inline constexpr char kUnreasonableCount[] =
    "unreasonable index count (%d). Sure this is an ISAM file?\n";
inline constexpr char kCatalogTooShort[] = "catalog record too short for index %d\n";
inline constexpr char kRootName[] = "root file name not ISAM file (?)\n";
inline constexpr char kBadStart[] = "bad start value (%d)\n";
inline constexpr char kBadKeyLength[] = "key length bad (%d)\n";
inline constexpr char kBadType[] = "bad index type (%d)\n";
inline constexpr char kCreateFailed[] = "index create failed\n";
inline constexpr char kIndexCloseFailed[] = "index close failed\n";
inline constexpr char kBuildFailed[] = "index build failed on index %d\n";
inline constexpr char kRebuildFailed[] = "index rebuild failed\n";
// The last line of a refusal before the first write.
inline constexpr char kNothingChanged[] = "No file was changed.\n";

}  // namespace repair::msg
