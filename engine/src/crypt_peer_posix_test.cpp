// The cipher and checksum against pxlib, loaded at run time. POSIX only:
// there is no pxlib for the Windows build.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypt.h"

namespace {

namespace fs = std::filesystem;

// Has pxlib write small password-protected tables and checks that our checksum and decryption
// agree with the files it leaves. Peer finds the library's functions at run time, and the test
// uses them to create, fill and close a one-field table for each password. The file is then read
// back as plain bytes, its checksum is compared with ours, and its first block is decrypted to
// find the record again.
std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint16_t le16(const std::vector<uint8_t>& d, size_t off) { return d[off] | d[off + 1] << 8; }
uint32_t le32(const std::vector<uint8_t>& d, size_t off) {
  // The top byte is widened first, because a byte of 0x80 or more shifted left by 24 does not fit
  // in a signed int.
  return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | uint32_t{d[off + 3]} << 24;
}

// Passed to the library by pointer, so the order and types of the members must match its own field
// structure.
struct PeerField {
  char* name;
  char type;
  int len;
  int decimals;
};
struct Peer {
  void* lib = nullptr;
  int (*boot)() = nullptr;
  void* (*make)() = nullptr;
  int (*create)(void*, PeerField*, int, const char*, int) = nullptr;
  int (*set_parameter)(void*, const char*, const char*) = nullptr;
  int (*put_record)(void*, char*) = nullptr;
  int (*close)(void*) = nullptr;
  void (*destroy)(void*) = nullptr;

  bool load() {
    // RTLD_NOW resolves the library's symbols here, so a broken installation fails at this point
    // and not in the middle of a test.
    lib = dlopen("libpx.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    boot = reinterpret_cast<decltype(boot)>(dlsym(lib, "PX_boot"));
    make = reinterpret_cast<decltype(make)>(dlsym(lib, "PX_new"));
    create = reinterpret_cast<decltype(create)>(dlsym(lib, "PX_create_file"));
    set_parameter = reinterpret_cast<decltype(set_parameter)>(dlsym(lib, "PX_set_parameter"));
    put_record = reinterpret_cast<decltype(put_record)>(dlsym(lib, "PX_put_record"));
    close = reinterpret_cast<decltype(close)>(dlsym(lib, "PX_close"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(lib, "PX_delete"));
    // One missing function counts as a failed load, so a caller that checks the result never calls
    // a null pointer.
    return boot && make && create && set_parameter && put_record && close && destroy;
  }
};

// The peer writes level-7 tables only, which is what we ask of it here.
TEST(Crypt, ChecksumAndCipherAgreeWithAnotherImplementation) {
  Peer peer;
  ASSERT_TRUE(peer.load()) << "libpx.so.0 (Debian pxlib1) is needed for this test";
  peer.boot();
  // The process id keeps test runs going on at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("pdx-crypt-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const char* passwords[] = {"secret", "a", "Renumero 2024",
                             "0123456789abcdefghijklmnopqrstuvwxyz"};
  int n = 0;
  for (const char* pw : passwords) {
    fs::path file = dir / ("t" + std::to_string(n++) + ".db");
    void* doc = peer.make();
    // The peer takes ownership of the field array and frees it.
    auto* field = static_cast<PeerField*>(std::malloc(sizeof(PeerField)));
    field->name = strdup("Name");
    field->type = 0x01;
    field->len = 20;
    field->decimals = 0;
    ASSERT_GE(peer.create(doc, field, 1, file.c_str(), 2), 0);
    ASSERT_EQ(peer.set_parameter(doc, "password", pw), 0);
    // The array is as long as the field, and the initializer fills the 9 bytes after the text with
    // zeros.
    char record[20] = "hello world";
    ASSERT_GE(peer.put_record(doc, record), 0);
    peer.close(doc);
    peer.destroy(doc);

    auto d = read_all(file);
    ASSERT_GT(d.size(), size_t{le16(d, 2)});
    ASSERT_EQ(d[0x39], 0x0C) << "the peer must have written a level-7 table";
    EXPECT_EQ(pdx::crypt::checksum_from_password(pw), le32(d, 0x5C)) << pw;

    size_t header = le16(d, 2), block_size = d[5] * 1024u;
    ASSERT_GE(d.size(), header + block_size);
    std::vector<uint8_t> block(d.begin() + header, d.begin() + header + block_size);
    // Uses the checksum from the file, not ours, so a wrong checksum_from_password does not also
    // make the cipher look wrong.
    pdx::crypt::decrypt_block(block.data(), block.size(), le32(d, 0x5C), 1);
    // The text starts after the 6-byte block header and ends at the first zero of the padding.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()) + 6), "hello world") << pw;
  }
  fs::remove_all(dir);
  EXPECT_EQ(pdx::crypt::checksum_from_password(""), 0u);
}

}  // namespace
