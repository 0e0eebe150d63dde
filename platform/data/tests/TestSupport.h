// Helpers for the data component tests: scratch directories with copies of
// real fixture tables, an in-memory dataset that stands in for the engine
// (with failures on demand), and a data link that records what it was told.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "DB.h"
#include "pdx/codec.h"
#include "corpus.h"

namespace datatest {

inline std::filesystem::path Fixtures() { return RENUMERO_FIXTURES; }

class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    static const unsigned salt = std::random_device{}();  // process numbers are reused at once on Windows
    path_ = std::filesystem::temp_directory_path() /
            ("renumero-data-test-" + std::to_string(::getpid()) + "-" + std::to_string(salt) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Give back write permission first so removal works after chmod a-w.
    for (auto& e : std::filesystem::directory_iterator(path_, ec))
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // The directory with a trailing '/', as a database name.
  std::string str() const { return path_.string() + "/"; }
  const std::filesystem::path& path() const { return path_; }

  // Copies a fixture file (relative to the fixture root), writable.
  std::filesystem::path Copy(const std::string& rel, const std::string& as = {}) const {
    auto from = Fixtures() / rel;
    auto to = path_ / (as.empty() ? from.filename().string() : as);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    return to;
  }

 private:
  std::filesystem::path path_;
};

// Field descriptions laid out one after another, as a table header would.
struct FieldSpec {
  std::string name;
  pdx::FieldType type;
  uint16_t size;
  bool required = false;
};

inline std::vector<pdx::FieldDesc> MakeDescs(const std::vector<FieldSpec>& specs) {
  std::vector<pdx::FieldDesc> out;
  uint32_t offset = 0;
  for (const auto& s : specs) {
    pdx::FieldDesc d;
    d.name = s.name;
    d.type = s.type;
    d.size = s.type == pdx::FieldType::kBcd ? pdx::codec::kBcdSize : s.size;
    d.decimals = s.type == pdx::FieldType::kBcd ? static_cast<uint8_t>(s.size) : 0;
    d.offset = offset;
    d.required = s.required;
    offset += d.size;
    out.push_back(d);
  }
  return out;
}

// An engine stand-in holding records in memory. Keyed: records are kept
// ordered by the bytes of the first field, so a store can move a record.
class TMemDataSet : public TDataSet {
 public:
  explicit TMemDataSet(std::vector<pdx::FieldDesc> descs, int codePage = 1252)
      : TDataSet(nullptr), descs_(std::move(descs)), codePage_(codePage) {
    SetName("Table1");
    for (const auto& d : descs_) recordSize_ = std::max<uint32_t>(recordSize_, d.offset + d.size);
  }
  ~TMemDataSet() override { Close(); }

  // Adds a stored record whose fields are set through a scratch buffer.
  void AddRecord(const std::function<void(pdx::Record&)>& fill) {
    pdx::Record rec;
    rec.data.assign(recordSize_, 0);
    fill(rec);
    records.push_back(rec);
    Sort();
  }
  void AddShorts(std::initializer_list<int> values) {
    for (int v : values)
      AddRecord([&](pdx::Record& r) {
        pdx::codec::encode_short(static_cast<int16_t>(v), r.data.data());
      });
  }
  int16_t ShortAt(int seq, size_t offset = 0) const {
    int16_t v = 0;
    pdx::codec::decode_short(records.at(seq).data.data() + offset, &v);
    return v;
  }

  std::vector<pdx::Record> records;
  bool keyed = false;
  bool readOnly = false;
  // The next call of that kind fails with this status (then it is cleared).
  pdx::Status failLock, failStore, failDelete;
  int lockedSeq = -1;
  int stores = 0;

 protected:
  void InternalOpen(std::vector<pdx::FieldDesc>* fields, int* codePage) override {
    *fields = descs_;
    *codePage = codePage_;
  }
  void InternalClose() override { lockedSeq = -1; }
  bool InternalReadOnly() const override { return readOnly; }
  int InternalRecordCount() const override { return static_cast<int>(records.size()); }
  void InternalRead(int seq, pdx::Record* out) override {
    if (seq < 0 || seq >= static_cast<int>(records.size()))
      throw EDBEngineError(pdx::Status(pdx::err::kRecordGone, "Record no longer there"));
    *out = records[seq];
    out->new_blobs.clear();
  }
  void InternalReadBlob(int, const pdx::Record&, std::vector<uint8_t>* out) override {
    out->clear();
  }
  void InternalLock(int seq) override {
    Fail(&failLock);
    lockedSeq = seq;
  }
  void InternalUnlock() override { lockedSeq = -1; }
  int InternalModify(int seq, const pdx::Record& rec) override {
    Fail(&failStore);
    records.at(seq) = rec;
    return Stored(rec);
  }
  int InternalInsert(int seq, const pdx::Record& rec) override {
    Fail(&failStore);
    records.insert(records.begin() + seq, rec);
    return Stored(rec);
  }
  int InternalAppend(const pdx::Record& rec) override {
    Fail(&failStore);
    records.push_back(rec);
    return Stored(rec);
  }
  void InternalDelete(int seq) override {
    Fail(&failDelete);
    records.erase(records.begin() + seq);
  }

 private:
  void Fail(pdx::Status* st) {
    if (st->ok()) return;
    pdx::Status copy = *st;
    *st = pdx::Status();
    throw EDBEngineError(copy);
  }
  void Sort() {
    if (!keyed || descs_.empty()) return;
    const auto& k = descs_[0];
    std::stable_sort(records.begin(), records.end(),
                     [&](const pdx::Record& a, const pdx::Record& b) {
                       return std::lexicographical_compare(
                           a.data.begin() + k.offset, a.data.begin() + k.offset + k.size,
                           b.data.begin() + k.offset, b.data.begin() + k.offset + k.size);
                     });
  }
  int Stored(const pdx::Record& rec) {
    ++stores;
    Sort();
    for (size_t i = 0; i < records.size(); ++i)
      if (records[i].data == rec.data) return static_cast<int>(i);
    return 0;
  }

  std::vector<pdx::FieldDesc> descs_;
  int codePage_;
  uint32_t recordSize_ = 0;
};

// Records every notification as a short word, e.g. "scroll:1".
class TRecordingLink : public TDataLink {
 public:
  std::vector<std::string> events;
  std::function<void()> onUpdateData;
  void Clear() { events.clear(); }
  bool Saw(const std::string& e) const {
    return std::find(events.begin(), events.end(), e) != events.end();
  }

 protected:
  void ActiveChanged() override { events.push_back("active"); }
  void DataSetChanged() override { events.push_back("changed"); }
  void DataSetScrolled(int distance) override {
    events.push_back("scroll:" + std::to_string(distance));
  }
  void RecordChanged(TField* field) override {
    events.push_back(field ? "field:" + field->FieldName() : std::string("record"));
  }
  void EditingChanged() override { events.push_back("state"); }
  void UpdateData() override {
    events.push_back("update");
    if (onUpdateData) onUpdateData();
  }
};

// The message of the EDatabaseError (or descendant) the call raises; fails
// the test when it raises nothing.
template <class F>
std::string ErrorOf(F&& call) {
  try {
    call();
  } catch (const EDatabaseError& e) {
    return e.Message();
  }
  ADD_FAILURE() << "no EDatabaseError raised";
  return std::string();
}

}  // namespace datatest
