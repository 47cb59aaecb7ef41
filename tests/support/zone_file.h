// Zone files made by hand (the TZif form the C library reads on Linux), for
// the tests of local time at the corners of what zones hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zone_file {

/// A local time type: its offset from UTC in seconds, and whether it is
/// daylight saving time.
struct Type {
  int32_t offset;
  bool dst;
};

/// A transition: from this Unix time on, the type of that index.
struct Change {
  int64_t at;
  uint8_t type;
};

/// The bytes of a version 2 zone file: the types (each named "ZZZ"), the
/// transitions, leap second records (Unix time, correction) and the rule at
/// its end (TZ's form, may be empty). The version 1 part holds the same types
/// and no transition.
inline std::string Make(const std::vector<Type>& types, const std::vector<Change>& changes,
                        const std::string& footer = "", const std::vector<std::pair<int64_t, int32_t>>& leaps = {}) {
  std::string out;
  auto put = [&](uint64_t v, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  auto header = [&](uint64_t leapCount, uint64_t timeCount) {
    out += "TZif2";
    out.append(15, '\0');
    for (const uint64_t count : {uint64_t{0}, uint64_t{0}, leapCount, timeCount, uint64_t{types.size()}, uint64_t{4}}) {
      put(count, 4);
    }
  };
  auto typesAndNames = [&] {
    for (const Type& t : types) {
      put(static_cast<uint32_t>(t.offset), 4);
      out.push_back(t.dst ? 1 : 0);
      out.push_back(0);
    }
    out.append("ZZZ\0", 4);
  };
  header(0, 0);
  typesAndNames();
  header(leaps.size(), changes.size());
  for (const Change& c : changes) put(static_cast<uint64_t>(c.at), 8);
  for (const Change& c : changes) out.push_back(static_cast<char>(c.type));
  typesAndNames();
  for (const auto& [at, correction] : leaps) {
    put(static_cast<uint64_t>(at), 8);
    put(static_cast<uint32_t>(correction), 4);
  }
  out += '\n';
  out += footer;
  out += '\n';
  return out;
}

}  // namespace zone_file
