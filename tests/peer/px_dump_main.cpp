// px_dump [--blobs=full] FILE: the table in the dump form, read by pxlib.
#include <cstdio>
#include <cstring>
#include <string>

#include "px_peer.h"

int main(int argc, char** argv) {
  peer::PeerOptions opt;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    // The option may come before or after the file name. A second file name, or another argument
    // starting with '-', ends in the usage text and exit code 64.
    if (std::strcmp(argv[i], "--blobs=full") == 0)
      opt.full_blobs = true;
    else if (!file && argv[i][0] != '-')
      file = argv[i];
    else {
      std::fprintf(stderr, "usage: px_dump [--blobs=full] FILE\n");
      return 64;
    }
  }
  if (!file) {
    std::fprintf(stderr, "usage: px_dump [--blobs=full] FILE\n");
    return 64;
  }
  std::string out, error;
  if (!peer::dump_with_pxlib(file, opt, &out, &error)) {
    std::fprintf(stderr, "px_dump: %s\n", error.c_str());
    return 2;
  }
  // A failed read has already returned 2, so stdout never gets a partial dump.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
