// A second reader for tests: prints a table in the dump form through pxlib
// (an independent implementation), so its dump and ours can be compared line
// by line. Test use only; never linked into the tool, engine or program.
//
// Not thread-safe (pxlib's blob-file workaround uses a process-wide flag).
#pragma once

#include <string>

namespace peer {

struct PeerOptions {
  bool full_blobs = false;
};

// Header facts the dump form does not carry.
struct PeerFacts {
  bool encrypted = false;
};

// Reads the table at `path` (and its .MB beside it, found without regard to
// case) read-only and returns the dump text; on failure returns false and
// says why in *error. A value pxlib cannot read prints as "!error".
bool dump_with_pxlib(const std::string& path, const PeerOptions& opt, std::string* out,
                     std::string* error, PeerFacts* facts = nullptr);

}  // namespace peer
