// The power-loss model itself, on small scripts of file operations: for each
// script, the set of disks every choice of surviving changes can leave is
// written out in full, so a rule of the model that drifts shows up as a disk
// gained or lost.
#include "power_fs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace pdx::testing {
namespace {

// File contents as runs: "a4096b10" is 4096 'a' then 10 'b'; '.' is a zero byte.
std::string bytes_of(const std::string& runs) {
  // A run's count comes from the digits right after its letter, so "a0" and a letter with no
  // digits both add nothing. "write g 0 a0" relies on this to make a zero-length write.
  std::string out;
  for (size_t i = 0; i < runs.size();) {
    // The condition has already moved i past the letter when the second branch is evaluated, so
    // runs[i - 1] is that same letter.
    const char c = runs[i++] == '.' ? '\0' : runs[i - 1];
    size_t n = 0;
    while (i < runs.size() && std::isdigit(static_cast<unsigned char>(runs[i])))
      n = n * 10 + (runs[i++] - '0');
    out.append(n, c);
  }
  return out;
}

// The reverse of bytes_of, in one fixed form: each run is taken as long as possible and "a5a3"
// comes back as "a8". Equal contents therefore give equal strings, which lets the tests compare
// disks as text.
std::string runs_of(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t j = i;
    while (j < bytes.size() && bytes[j] == bytes[i]) ++j;
    out += (bytes[i] == '\0' ? '.' : bytes[i]) + std::to_string(j - i);
    i = j;
  }
  return out;
}

// Every file of the directories the scripts use, as "path=runs", sorted.
std::string describe(FileSystem& fs) {
  // The strings are gathered in a set so that the result doesn't depend on the order in which
  // list() gives the names. An empty file shows as "g=", while a missing one has no entry at all.
  std::set<std::string> files;
  // A script must keep its files in these three directories: a file anywhere else wouldn't show in
  // the description, and two different disks could look the same.
  for (const std::string dir : {"", "d1", "d2"}) {
    auto names = fs.list(dir);
    EXPECT_TRUE(names.ok());
    if (!names.ok()) continue;
    for (const auto& name : names.value()) {
      const std::string path = dir.empty() ? name : dir + "/" + name;
      auto f = fs.open(path, OpenMode::kRead);
      EXPECT_TRUE(f.ok()) << path;
      if (!f.ok()) continue;
      // The buffer takes its size from stat and is then cut to what was really read, so a file
      // that gives fewer bytes than its stated size is described by those bytes alone.
      std::string bytes(fs.stat(path).size, '\0');
      size_t got = 0;
      EXPECT_TRUE(f.value()->read_at(0, bytes.data(), bytes.size(), &got).ok());
      bytes.resize(got);
      files.insert(path + "=" + runs_of(bytes));
    }
  }
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : " ") + f;
  return out;
}

// These files are written directly into the memory file system before a wrapper is put over it, so
// they are starting contents and never events.
std::unique_ptr<FileSystem> memory_with(const std::vector<std::string>& files) {
  auto fs = make_memory_file_system();
  for (const auto& f : files) {
    const size_t eq = f.find('=');
    auto h = fs->open(f.substr(0, eq), OpenMode::kCreate);
    EXPECT_TRUE(h.ok());
    const std::string bytes = bytes_of(f.substr(eq + 1));
    EXPECT_TRUE(h.value()->write_at(0, bytes.data(), bytes.size()).ok());
  }
  return fs;
}

// Runs one line of a script: "create f", "open f", "write f 100 b5000",
// "truncate f 100", "sync f", "sync_dir d1" ("sync_dir" alone for the top),
// "remove f", "rename f g", and the calls that change nothing: "read f",
// "stat f", "list d1", "lock f", "reserve f 9000". A leading '!' expects the
// call to fail. Files stay open under the name they were opened with.
class Script {
 public:
  explicit Script(FileSystem* fs) : fs_(fs) {}

  // The line is taken by value because the '!' is cut off before parsing. The function has to
  // return void, since FAIL() returns from it without a value.
  void run(std::string line) {
    SCOPED_TRACE(line);
    const bool fails = !line.empty() && line[0] == '!';
    if (fails) line.erase(0, 1);
    std::istringstream in(line);
    // Arguments the line leaves out keep these starting values. "sync_dir" alone therefore passes
    // an empty path, which names the top directory.
    std::string op, path, arg;
    uint64_t n = 0;
    in >> op >> path;
    Status st;
    if (op == "create" || op == "open") {
      auto f = fs_->open(path, op == "create" ? OpenMode::kCreate : OpenMode::kReadWrite);
      st = f.status();
      // A create opens the path again and replaces the handle kept under that name. When the open
      // fails, the earlier handle stays.
      if (f.ok()) files_[path] = std::move(f.value());
    } else if (op == "write") {
      in >> n >> arg;
      const std::string bytes = bytes_of(arg);
      // Writes, truncates and syncs go through the kept handle, not through a fresh open by name.
      // After "rename t u", "write t 0 z3" still reaches the file that is now called u.
      st = file(path)->write_at(n, bytes.data(), bytes.size());
    } else if (op == "truncate") {
      in >> n;
      st = file(path)->truncate(n);
    } else if (op == "sync") {
      st = file(path)->sync();
    } else if (op == "sync_dir") {
      st = fs_->sync_dir(path);
    } else if (op == "remove") {
      st = fs_->remove(path);
    } else if (op == "rename") {
      in >> arg;
      st = fs_->rename(path, arg);
    } else if (op == "read") {
      char buf[16];
      size_t got;
      st = file(path)->read_at(0, buf, sizeof buf, &got);
    } else if (op == "stat") {
      // stat gives no Status, so the '!' here means that the file must not exist, and the common
      // check at the end is skipped.
      EXPECT_EQ(fs_->stat(path).exists, !fails);
      return;
    } else if (op == "list") {
      st = fs_->list(path).status();
    } else if (op == "lock") {
      st = file(path)->try_lock(0, 1, LockKind::kExclusive);
      // The lock is given back in the same step, so that it can't affect later lines of the
      // script.
      if (st.ok()) st = file(path)->unlock(0, 1);
    } else if (op == "reserve") {
      in >> n;
      st = file(path)->reserve(n);
    } else {
      FAIL() << "no such operation";
    }
    EXPECT_EQ(st.ok(), !fails) << st.message();
  }

 private:
  // A file not yet opened is opened here with kReadWrite, which needs it to exist and records no
  // event, so a script can write to a base file straight away. A script that writes to a removed
  // file must say "open f" before the remove, since the name can't be opened afterwards.
  File* file(const std::string& path) {
    auto& f = files_[path];
    if (!f) {
      auto o = fs_->open(path, OpenMode::kReadWrite);
      EXPECT_TRUE(o.ok()) << path;
      if (o.ok()) f = std::move(o.value());
    }
    return f.get();
  }

  FileSystem* fs_;
  std::map<std::string, std::unique_ptr<File>> files_;
};

// Every disk the power loss after the first `at` events can leave.
std::set<std::string> every_disk(const PowerFileSystem& fs, size_t at) {
  // Choices that leave the same disk count once. With an unsynced create followed by a one-page
  // unsynced write, there are 2 * 2 = 4 choices but 3 disks: when the entry is lost, it makes no
  // difference whether the piece was kept.
  std::set<std::string> disks;
  for (const auto& keep : fs.every_keep(at)) disks.insert(describe(*fs.crash(at, keep)));
  return disks;
}

// One row of the table. The string in synced also has to be among disks, because keeping nothing
// is one of the choices listed.
struct Case {
  std::string name;
  std::vector<std::string> files;  // in the base before the wrapper, as "path=runs"
  std::vector<std::string> script;
  std::set<std::string> disks;  // every disk a power loss at the end can leave
  std::string synced;           // the one it leaves when nothing unsynced survives
};

// For "write f 100 b5000" over 8192 bytes, the write ends at 5100. Page 0 gets 4096 - 100 = 3996
// bytes and page 1 gets 5100 - 4096 = 1004, leaving 8192 - 5100 = 3092 old ones. Two pieces give
// the four disks listed. In the growing file, keeping just the second piece leaves 3996 zeros
// between byte 100 and byte 4096. A new row needs a unique name of letters, digits and
// underscores, as it becomes a test name, and at most 12 unsynced pieces at its end.
const std::vector<Case> kCases = {
    {"synced_write_survives",
     {},
     {"create f", "write f 0 a5000", "sync f", "sync_dir", "write f 5000 b10"},
     {"f=a5000", "f=a5000b10"},
     "f=a5000"},
    {"unsynced_write_is_cut_into_pages",
     {"f=a8192"},
     {"write f 100 b5000"},
     {"f=a8192", "f=a100b3996a4096", "f=a4096b1004a3092", "f=a100b5000a3092"},
     "f=a8192"},
    {"file_grows_only_as_far_as_kept_pieces",
     {"f=a100"},
     {"write f 100 b8000"},
     {"f=a100", "f=a100b3996", "f=a100.3996b4004", "f=a100b8000"},
     "f=a100"},
    {"created_file_needs_its_directory_synced",
     {},
     {"create g", "write g 0 x10", "sync g"},
     {"", "g=x10"},
     ""},
    {"synced_entry_of_an_unsynced_file",
     {},
     {"create g", "write g 0 x10", "sync_dir"},
     {"g=", "g=x10"},
     "g="},
    {"rename_without_sync_dir_may_be_undone",
     {"f=a10"},
     {"rename f g"},
     {"f=a10", "g=a10"},
     "f=a10"},
    {"synced_rename_holds", {"f=a10"}, {"rename f g", "sync_dir"}, {"g=a10"}, "g=a10"},
    {"replace_by_rename_is_old_or_new",
     {"f=a10"},
     {"create t", "write t 0 c10", "sync t", "rename t f"},
     {"f=a10", "f=a10 t=c10", "f=c10"},
     "f=a10"},
    {"entry_changes_keep_their_order", {}, {"create x", "create y"}, {"", "x=", "x= y="}, ""},
    {"sync_dir_covers_its_own_directory_only",
     {},
     {"create d1/x", "create d2/y", "sync_dir d2/"},
     {"d2/y=", "d1/x= d2/y="},
     "d2/y="},
    // d1/x is outside the directories the wrapper was given: it is taken
    // as on the disk when the rename first touches it.
    {"rename_between_directories_needs_both_synced",
     {"d1/x=a5"},
     {"rename d1/x d2/y", "sync_dir d2"},
     {"d1/x=a5", "d2/y=a5"},
     "d1/x=a5"},
    {"rename_over_a_file_not_seen_before_may_leave_it",
     {"d1/x=a5", "d1/y=b5"},
     {"rename d1/x d1/y"},
     {"d1/x=a5 d1/y=b5", "d1/y=a5"},
     "d1/x=a5 d1/y=b5"},
    {"rename_between_synced_directories_holds",
     {"d1/x=a5"},
     {"rename d1/x d2/y", "sync_dir d2", "sync_dir d1"},
     {"d2/y=a5"},
     "d2/y=a5"},
    {"remove_without_sync_dir_may_be_undone", {"f=a10"}, {"remove f"}, {"", "f=a10"}, "f=a10"},
    {"unsynced_truncate_is_one_piece",
     {"f=a8192"},
     {"truncate f 100"},
     {"f=a8192", "f=a100"},
     "f=a8192"},
    {"truncate_and_write_survive_apart_in_order",
     {"f=a8192"},
     {"truncate f 0", "write f 0 b10"},
     {"f=a8192", "f=", "f=b10a8182", "f=b10"},
     "f=a8192"},
    {"synced_truncate_holds", {"f=a8192"}, {"truncate f 100", "sync f"}, {"f=a100"}, "f=a100"},
    {"create_over_a_file_truncates_it_and_never_removes_it",
     {"f=a10"},
     {"create f", "write f 0 b5"},
     {"f=a10", "f=", "f=b5a5", "f=b5"},
     "f=a10"},
    {"file_sync_covers_earlier_writes_only",
     {"f=a10"},
     {"write f 0 b10", "sync f", "write f 0 c10"},
     {"f=b10", "f=c10"},
     "f=b10"},
    {"handle_follows_its_file_through_a_rename",
     {},
     {"create t", "sync_dir", "rename t u", "sync_dir", "write t 0 z3", "sync t"},
     {"u=z3"},
     "u=z3"},
    {"writes_after_a_synced_remove_go_nowhere",
     {"f=a10"},
     {"open f", "remove f", "sync_dir", "write f 0 b5", "sync f"},
     {""},
     ""},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Case. A failure
// then prints the name of the case and not its whole contents.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PowerModel : public ::testing::TestWithParam<Case> {};

TEST_P(PowerModel, LeavesExactlyTheseDisks) {
  const Case& c = GetParam();
  // The base is declared before the wrapper, and the wrapper before the script. Destruction runs
  // the other way, so open handles go first and the base last, as the wrapper requires.
  auto base = memory_with(c.files);
  // Just the top directory is given, so files in d1 become known to the wrapper when a script
  // first touches them.
  PowerFileSystem fs(base.get(), {""});
  Script script(&fs);
  for (const auto& line : c.script) script.run(line);
  const size_t at = fs.events();
  std::string log;
  for (const auto& e : fs.log()) log += "\n  " + e;
  SCOPED_TRACE("events:" + log);

  // The sets must be equal, so a disk the model wrongly allows fails the test just as a missing
  // one does.
  EXPECT_EQ(every_disk(fs, at), c.disks);
  EXPECT_EQ(describe(*fs.crash(at, fs.nothing(at))), c.synced);
  // The base has carried out every call itself, so its present state is the expected result here,
  // with no need to write it in the table.
  EXPECT_EQ(describe(*fs.crash(at, fs.everything(at))), describe(*base));
}

INSTANTIATE_TEST_SUITE_P(Scripts, PowerModel, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// A cut after the first k events is the disk as it was then: with
// everything kept, exactly the base's state after those events.
TEST(PowerFileSystem, EveryCutWithEverythingKeptIsTheStateThen) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto base = memory_with(c.files);
    PowerFileSystem fs(base.get(), {""});
    // The state at cut 0 is taken before any line runs. The states are kept as text because the
    // base moves on with each line.
    std::vector<std::pair<size_t, std::string>> states = {{0, describe(*base)}};
    Script script(&fs);
    for (const auto& line : c.script) {
      script.run(line);
      // A script line records at most one event, so this visits every cut. A line such as "open f"
      // records none and repeats the previous cut with the same state.
      states.emplace_back(fs.events(), describe(*base));
    }
    // The crashes are made after the whole script has run, so this also shows that events past the
    // cut don't leak into an earlier disk.
    for (const auto& [at, state] : states) {
      SCOPED_TRACE("after event " + std::to_string(at));
      EXPECT_EQ(describe(*fs.crash(at, fs.everything(at))), state);
    }
  }
}

// Here the choices are built so that no two can leave the same disk: each page and each new file
// changes something visible. The number of disks must then equal the number of choices.
TEST(PowerFileSystem, EveryChoiceLeavesItsOwnDisk) {
  struct Sizes {
    int pages;    // one unsynced write across this many pages, a new byte in each
    int creates;  // unsynced new files after it
  };
  for (const Sizes s : {Sizes{0, 0}, Sizes{1, 0}, Sizes{3, 2}, Sizes{5, 1}, Sizes{12, 0}}) {
    SCOPED_TRACE(std::to_string(s.pages) + " pages, " + std::to_string(s.creates) + " creates");
    // With zero pages this is "f=a0", an empty file, and the write below is left out. That leaves
    // one choice, which keeps nothing because there is nothing to keep.
    auto base = memory_with({"f=a" + std::to_string(s.pages * PowerFileSystem::kPage)});
    PowerFileSystem fs(base.get(), {""});
    Script script(&fs);
    std::string runs;
    for (int p = 0; p < s.pages; ++p)
      runs += char('b' + p) + std::to_string(PowerFileSystem::kPage);
    if (s.pages > 0) script.run("write f 0 " + runs);
    for (int i = 0; i < s.creates; ++i) script.run("create c" + std::to_string(i));

    const size_t at = fs.events();
    EXPECT_EQ(fs.unsynced_pieces(at), size_t(s.pages));
    EXPECT_EQ(fs.unsynced_entries(at), size_t(s.creates));
    const auto keeps = fs.every_keep(at);
    // Each page is kept or lost, and the creates survive as a prefix of 0 to s.creates. Three
    // pages and two creates give 8 * 3 = 24; twelve pages, the most that every_keep() accepts,
    // give 4096.
    const size_t want = (size_t(1) << s.pages) * (s.creates + 1);
    EXPECT_EQ(keeps.size(), want);
    std::set<std::pair<std::vector<bool>, size_t>> distinct;
    for (const auto& k : keeps) distinct.insert({k.pieces, k.entries});
    EXPECT_EQ(distinct.size(), want);
    // The check above shows that the choices differ from each other; this one shows that their
    // results do too.
    EXPECT_EQ(every_disk(fs, at).size(), want);
  }
}

TEST(PowerFileSystem, RefusesToEnumerateTooManyPieces) {
  auto base = make_memory_file_system();
  PowerFileSystem fs(base.get());
  Script script(&fs);
  script.run("create f");
  // The write starts at offset 0 and fills 13 whole pages, one piece more than the limit. The
  // create before it is an entry change and doesn't count as a piece.
  script.run("write f 0 a" +
             std::to_string((PowerFileSystem::kMaxEnumerated + 1) * PowerFileSystem::kPage));
  EXPECT_EQ(fs.unsynced_pieces(fs.events()), PowerFileSystem::kMaxEnumerated + 1);
  EXPECT_THROW(fs.every_keep(fs.events()), std::length_error);
}

TEST(PowerFileSystem, RandomChoiceFollowsItsSeedAndReachesEveryOutcome) {
  auto base = memory_with({"f=a16384"});
  PowerFileSystem fs(base.get(), {""});
  Script script(&fs);
  for (const char* line : {"write f 0 b16384", "create x", "create y", "create z"})
    script.run(line);
  const size_t at = fs.events();
  ASSERT_EQ(fs.unsynced_pieces(at), 4u);
  ASSERT_EQ(fs.unsynced_entries(at), 3u);

  // Four pages and three creates allow 16 * 4 = 64 disks, and every random choice has to land on
  // one of them.
  const std::set<std::string> possible = every_disk(fs, at);
  std::vector<std::set<bool>> piece_seen(4);
  std::set<size_t> entries_seen;
  // With fair choices, 64 seeds are plenty: the chance that some number of entries never turns up
  // is about 4 * (3/4)^64, or 4 in 100 million.
  for (uint64_t seed = 0; seed < 64; ++seed) {
    const auto k = fs.random(at, seed);
    const auto again = fs.random(at, seed);
    EXPECT_EQ(k.pieces, again.pieces);
    EXPECT_EQ(k.entries, again.entries);
    for (size_t i = 0; i < k.pieces.size(); ++i) piece_seen[i].insert(k.pieces[i]);
    entries_seen.insert(k.entries);
    EXPECT_TRUE(possible.count(describe(*fs.crash(at, k)))) << "seed " << seed;
  }
  for (const auto& seen : piece_seen)
    EXPECT_EQ(seen.size(), 2u) << "a piece always kept or always dropped";
  EXPECT_EQ(entries_seen, (std::set<size_t>{0, 1, 2, 3}));
}

TEST(PowerFileSystem, RefusesAChoiceThatDoesNotFitTheCut) {
  auto base = memory_with({"f=a10"});
  PowerFileSystem fs(base.get(), {""});
  Script script(&fs);
  script.run("write f 0 b10");
  script.run("create g");
  const size_t at = fs.events();
  // The cut has one piece, since ten bytes fit in one page, and one entry change. The three
  // choices have a piece too few, a piece too many, and an entry count of 2 where 1 is the most.
  const PowerFileSystem::Keep bad[] = {{{}, 0}, {{true, true}, 0}, {{true}, 2}};
  for (const auto& k : bad) EXPECT_THROW(fs.crash(at, k), std::invalid_argument);
  // The choice itself fits the cut at the last event, so what is refused here is a cut beyond the
  // end of the record.
  EXPECT_THROW(fs.crash(at + 1, fs.nothing(at)), std::invalid_argument);
}

// Only calls that change the disk, or sync it, are events; a refused call
// is none.
TEST(PowerFileSystem, CountsChangesAndSyncs) {
  struct Step {
    const char* line;
    uint64_t writes, syncs;  // what it adds
  };
  // The steps share one file system and depend on their order: h exists because g was renamed, and
  // is gone by the last step. "create f" counts as a change although f already exists, because it
  // truncates the file. "remove missing" succeeds and still adds nothing.
  const Step steps[] = {
      {"create g", 1, 0},     {"write g 0 a10", 1, 0},  {"write g 0 a0", 0, 0},
      {"truncate g 4", 1, 0}, {"sync g", 0, 1},         {"sync_dir", 0, 1},
      {"create f", 1, 0},     {"rename g h", 1, 0},     {"!rename missing x", 0, 0},
      {"remove h", 1, 0},     {"remove missing", 0, 0}, {"!open missing", 0, 0},
      {"read f", 0, 0},       {"stat f", 0, 0},         {"list d1", 0, 0},
      {"lock f", 0, 0},       {"reserve f 9000", 0, 0}, {"!stat h", 0, 0},
  };
  auto base = memory_with({"f=a10"});
  PowerFileSystem fs(base.get(), {""});
  Script script(&fs);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    const uint64_t writes = fs.writes(), syncs = fs.syncs();
    const size_t events = fs.events();
    script.run(s.line);
    EXPECT_EQ(fs.writes() - writes, s.writes);
    EXPECT_EQ(fs.syncs() - syncs, s.syncs);
    // Each event is either a change or a sync, so the two counts together must account for every
    // event added.
    EXPECT_EQ(fs.events() - events, s.writes + s.syncs);
  }
}

}  // namespace
}  // namespace pdx::testing
