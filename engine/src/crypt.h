// Password protection of Paradox tables: the checksum a password maps to and
// the block cipher keyed by it.
//
// The cipher is keyed by the stored 32-bit checksum alone (only its low 16
// bits matter for data), so a table can be read without knowing the password;
// the password only decides whether the engine lets the caller in.
//
// Stateless free functions; safe to call from any thread on distinct buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pdx::crypt {

// Encryption works on 256-byte chunks.
constexpr size_t kChunk = 256;

// The checksum a table stores for this password (0x25 for level 3, 0x5C for
// level 4+). The empty password gives 0, which means "not encrypted".
uint32_t checksum_from_password(const std::string& pw);

// Decrypts / encrypts one data block of a .DB (or index) file in place.
// block_number is the 1-based physical block number. block_size must be a
// multiple of 256; a trailing partial chunk would be left unchanged.
void decrypt_block(uint8_t* block, size_t block_size, uint32_t checksum, uint32_t block_number);
void encrypt_block(uint8_t* block, size_t block_size, uint32_t checksum, uint32_t block_number);

// Decrypts / encrypts bytes of a .MB file in place. data holds the file's
// bytes from file_offset on; file_offset and n must be multiples of 256 (the
// cipher permutes bytes within a chunk, so a partial chunk cannot be
// processed). Bytes of a trailing partial chunk are left unchanged.
void decrypt_mb(uint8_t* data, size_t n, uint64_t file_offset, uint32_t checksum);
void encrypt_mb(uint8_t* data, size_t n, uint64_t file_offset, uint32_t checksum);

// The three constant tables of the cipher (exposed for tests that verify
// their transcription).
const uint8_t* table_a();
const uint8_t* table_b();
const uint8_t* table_c();

}  // namespace pdx::crypt
