// A real full disk: a small tmpfs mounted for the test (root only; skipped
// with the reason elsewhere), filled up, then stores that need new space.
// Each such store fails with the disk-full error and changes nothing: the
// table checks clean, and our engine and pxlib read exactly the records
// whose stores succeeded. With space again, stores go on.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pdx/engine.h"
#include "state_probe.h"
#include "test_util.h"
#include "write_fixture.h"

namespace pdx::testing {
namespace {

namespace fs = std::filesystem;
using wt::Row;

// A tmpfs of `kib` KiB mounted on a fresh directory for one test.
class SmallDisk {
 public:
  explicit SmallDisk(int kib) {
    if (::geteuid() != 0) {
      why_not_ = "mounting a small file system needs root";
      return;
    }
    const std::string opts = "size=" + std::to_string(kib) + "k";
    if (::mount("tmpfs", dir_.str().c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      why_not_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.str().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  std::string path(const std::string& name) const { return dir_.str() + name; }
  // Writes a file until the disk takes no more.
  void fill() {
    const int fd = ::open(path("fill").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    for (size_t n = 512; n > 0; n /= 2)
      while (::write(fd, chunk.data(), n) > 0) {
      }
    ::close(fd);
  }
  void unfill() { fs::remove(path("fill")); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

int run(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string pdxtool() { return std::string(RENUMERO_BIN_DIR) + "/pdxtool"; }

struct Case {
  const char* name;
  bool keyed;
  bool memo;  // records carry a memo longer than its leader (.MB growth)
};

Record make_record(const Case& c, int id) {
  if (!c.memo) return wt::encode({id, "n" + std::to_string(id), double(id)});
  Record rec;
  rec.data.assign(4 + 20, 0);
  codec::encode_long(id, rec.data.data());
  rec.new_blobs[1] = std::vector<uint8_t>(3000, uint8_t('a' + id % 26));
  return rec;
}

Status make_table(const Case& c, const std::string& path, int n) {
  if (!c.memo) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) rows.push_back({2 * i, "n" + std::to_string(2 * i), double(2 * i)});
    return wt::create(default_file_system(), path, c.keyed, 70, "", rows);
  }
  TableSpec table_spec;
  table_spec.level = 70;
  table_spec.block_size = 1024;
  table_spec.fields = {{"Id", FieldType::kLong}, {"Memo", FieldType::kMemo, 20}};
  table_spec.key_fields = c.keyed ? 1 : 0;
  int i = 0;
  return create_table(default_file_system(), path, table_spec, [&](Record* out, bool* more) {
    *more = i < n;
    if (*more) *out = make_record(c, 2 * i++);
    return Status();
  });
}

TEST(DiskFull, StoresThatNeedSpaceFailWholeOnARealFullDisk) {
  const Case cases[] = {{"unkeyed", false, false}, {"keyed", true, false}, {"memo", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(256);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const std::string db = disk.path("T.DB");
    ASSERT_TRUE(make_table(c, db, c.memo ? 20 : 988).ok());
    disk.fill();
    if (HasFatalFailure()) return;

    auto engine = create_engine(default_file_system());
    auto conn = engine->connect(disk.path(""));
    ASSERT_TRUE(conn.ok());
    auto opened = conn.value()->open_table("T.DB", {});
    ASSERT_TRUE(opened.ok()) << opened.status().to_string();
    Table& t = *opened.value();
    const uint32_t before = t.record_count();
    // Odd keys sort between the even ones: keyed inserts split blocks.
    int stored = 0, refused = 0;
    Status last;
    for (int i = 0; i < 2000 && refused < 3; ++i) {
      const int id = c.keyed ? 2 * ((i * 7919) % 988) + 1 : 5000 + i;
      last = t.insert(0, make_record(c, id)).status();
      if (last.ok()) {
        ++stored;
      } else {
        ASSERT_EQ(last.code(), err::kDiskFull) << last.to_string();
        ++refused;
      }
    }
    ASSERT_EQ(refused, 3) << "the disk never filled";
    EXPECT_NE(last.to_string().find("disk space"), std::string::npos) << last.to_string();
    EXPECT_EQ(t.record_count(), before + stored);
    opened.value().reset();

    // Sound for every reader, holding exactly what was stored.
    EXPECT_EQ(run(pdxtool() + " check " + db + " >/dev/null"), 0);
    std::string err;
    const std::string peer = pxlib_rows(db, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(size_t(std::count(peer.begin(), peer.end(), '\n')), size_t(before + stored));

    // pdxtool's face of it, where the disk is as full as for the last
    // refused store (an insert at row 0 again): exit 1, the message, the
    // table unchanged.
    if (!c.keyed && !c.memo) {
      TempDir scratch;
      { std::ofstream(scratch.str() + "script") << "insert\t0\t1\tx\t1\n"; }
      ASSERT_EQ(run(pdxtool() + " dump " + db + " >" + scratch.str() + "before"), 0);
      EXPECT_EQ(run(pdxtool() + " edit " + db + " " + scratch.str() + "script 2>" + scratch.str() + "err"), 1);
      std::ifstream e(scratch.str() + "err");
      const std::string msg((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
      EXPECT_NE(msg.find("Not enough disk space"), std::string::npos) << msg;
      ASSERT_EQ(run(pdxtool() + " dump " + db + " >" + scratch.str() + "after"), 0);
      EXPECT_EQ(run("cmp -s " + scratch.str() + "before " + scratch.str() + "after"), 0)
          << "the failed edit changed the table";
    }

    // With space again, the next store goes through.
    disk.unfill();
    {
      auto again = conn.value()->open_table("T.DB", {});
      ASSERT_TRUE(again.ok()) << again.status().to_string();
      EXPECT_TRUE(again.value()->insert(0, make_record(c, 99999)).ok());
    }
    EXPECT_EQ(run(pdxtool() + " check " + db + " >/dev/null"), 0);
  }
}

}  // namespace
}  // namespace pdx::testing
