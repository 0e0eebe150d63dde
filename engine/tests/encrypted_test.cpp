// Password-protected tables: refused without a matching session password,
// read in the clear with one.
#include <gtest/gtest.h>

#include "crypt.h"
#include "format.h"
#include "pdx/engine.h"
#include "test_util.h"
#include "corpus.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fmt = pdx::fmt;

// Encrypts a clear table the way a password-protected one is stored: the
// checksum in the header (0x25 for level 3, 0x5C with the marker at 0x25 for
// level 4+), every data block ciphered by its block number.
Bytes encrypt_table(Bytes b, const std::string& password) {
  const uint32_t checksum = pdx::crypt::checksum_from_password(password);
  if (b[fmt::kVersion] >= fmt::kVersion4First) {
    fmt::put_le32(b.data() + fmt::kEncryption1, fmt::kEncryptionMarker);
    fmt::put_le32(b.data() + fmt::kEncryption2, checksum);
  } else {
    fmt::put_le32(b.data() + fmt::kEncryption1, checksum);
  }
  const uint32_t h = fmt::le16(b.data() + fmt::kHeaderSize), bs = b[fmt::kMaxTableSize] * 1024u;
  for (uint32_t k = 1; h + size_t(k) * bs <= b.size(); ++k)
    pdx::crypt::encrypt_block(b.data() + h + size_t(k - 1) * bs, bs, checksum, k);
  return b;
}

std::vector<Bytes> read_all(pdx::Table& t) {
  std::vector<Bytes> out;
  pdx::Record rec;
  for (uint32_t i = 0; i < t.record_count(); ++i) {
    EXPECT_TRUE(t.read(i, &rec).ok());
    out.push_back(rec.data);
  }
  return out;
}

TEST(Encrypted, OpensOnlyWithTheRightPasswordAndReadsClearRecords) {
  SKIP_WITHOUT_CORPUS();
  for (const char* rel : {"leonhad-paradoxdriver/db/CONTACTS.DB", "leonhad-paradoxdriver/areas/AREACODE.DB",
                          "leonhad-paradoxdriver/db/ORDERS.DB"}) {
    SCOPED_TRACE(rel);
    pdx::testing::TempDir dir;
    dir.copy(rel, "CLEAR.DB");
    // A keyed table's index stays in the clear, as the original engines often leave it.
    std::filesystem::path px = pdx::testing::fixtures() / rel;
    px.replace_extension(".PX");
    if (std::filesystem::exists(px)) {
      dir.copy(std::filesystem::relative(px, pdx::testing::fixtures()).string(), "CLEAR.PX");
      dir.copy(std::filesystem::relative(px, pdx::testing::fixtures()).string(), "SECRET.PX");
    }
    pdx::testing::write_file(dir.path() / "SECRET.DB",
                             encrypt_table(pdx::testing::read_file(pdx::testing::fixtures() / rel), "Renumero1"));

    auto engine = pdx::create_engine();
    auto db = engine->connect(dir.str());
    ASSERT_TRUE(db.ok());
    auto clear = (*db)->open_table("CLEAR.DB", {.read_only = true});
    ASSERT_TRUE(clear.ok()) << clear.status().to_string();

    auto refused = (*db)->open_table("SECRET.DB", {.read_only = true});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().code(), pdx::err::kNoRights);
    engine->add_password("wrong");
    refused = (*db)->open_table("SECRET.DB", {.read_only = true});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().code(), pdx::err::kNoRights);
    // Read-write on a writable file: the password decides first.
    refused = (*db)->open_table("SECRET.DB", {});
    EXPECT_EQ(refused.status().code(), pdx::err::kNoRights);

    engine->add_password("Renumero1");
    auto secret = (*db)->open_table("SECRET.DB", {.read_only = true});
    ASSERT_TRUE(secret.ok()) << secret.status().to_string();
    EXPECT_TRUE(secret.value()->info().encrypted);
    EXPECT_EQ(read_all(*secret.value()), read_all(*clear.value()));

    // The checker needs no password and finds the ciphered table sound.
    auto problems = (*db)->check_table("SECRET.DB", nullptr);
    ASSERT_TRUE(problems.ok());
    for (const auto& p : problems.value()) ADD_FAILURE() << p.check << ": " << p.message;

    engine->clear_passwords();
    EXPECT_EQ((*db)->open_table("SECRET.DB", {.read_only = true}).status().code(), pdx::err::kNoRights);
  }
}

}  // namespace
