// pdx::Status and pdx::Result<T>: how every engine call reports failure.
//
// A Status is either ok, or an engine error: a 16-bit code (shown as "$XXXX",
// four upper-case hex digits) and one or more message entries, most general
// first. No exception ever crosses the engine API; callers above the engine
// turn a Status into their own error type in one place.
//
// Values are plain data: copy them freely, share none between threads
// without the caller's own synchronisation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pdx {

// Engine error codes. Grouped by the high byte: 0x21 start-up, 0x22 I/O,
// 0x27 opening, 0x28 damaged files, 0x29 record and value errors, 0x2A locks,
// 0x2B work stopped by the caller.
namespace err {
constexpr uint16_t kOk = 0x0000;
constexpr uint16_t kEngineStart = 0x2108;    // engine module not found / not loadable
constexpr uint16_t kEngineVersion = 0x2109;  // module found but of another interface version

constexpr uint16_t kIoRead = 0x2201;
constexpr uint16_t kIoWrite = 0x2202;
constexpr uint16_t kIoOther = 0x2203;
constexpr uint16_t kDiskFull = 0x2204;       // no space (or quota) for what a store needs; nothing written

constexpr uint16_t kDirNotFound = 0x2701;
constexpr uint16_t kTableNotFound = 0x2702;
constexpr uint16_t kNotATable = 0x2703;      // unknown file type or version
constexpr uint16_t kReadOnly = 0x2704;       // table can only be read; open again read-only
constexpr uint16_t kNoRights = 0x2705;       // password protected, no matching password held
constexpr uint16_t kTableBusy = 0x2706;      // held exclusively by another user
constexpr uint16_t kUnsupported = 0x2707;    // a feature of the file this engine does not handle
constexpr uint16_t kInvalidArgument = 0x2708;
constexpr uint16_t kNotAFile = 0x2709;       // a FIFO, device, socket or directory where a table file belongs

constexpr uint16_t kCorruptHeader = 0x2801;
constexpr uint16_t kCorruptChain = 0x2802;   // block chain broken, cyclic, out of the file
constexpr uint16_t kCorruptCount = 0x2803;   // counts disagree
constexpr uint16_t kCorruptBlock = 0x2804;   // a block's own header is impossible
constexpr uint16_t kCorruptBlob = 0x2805;    // .MB pointer or block impossible
constexpr uint16_t kCorruptIndex = 0x2806;   // .PX / secondary index disagrees with the data
constexpr uint16_t kCorruptVal = 0x2807;     // .VAL file unreadable
constexpr uint16_t kTableDamaged = 0x2808;   // refused for writing: a structure stores rely on is damaged

constexpr uint16_t kKeyViolation = 0x2901;
constexpr uint16_t kMinValue = 0x2902;
constexpr uint16_t kMaxValue = 0x2903;
constexpr uint16_t kRequired = 0x2904;
constexpr uint16_t kCodePage = 0x2905;       // a character the table's code page cannot hold
constexpr uint16_t kRecordGone = 0x2906;     // record or position no longer there
constexpr uint16_t kWriteRefused = 0x2907;   // table open read-only
constexpr uint16_t kTableFull = 0x2908;
constexpr uint16_t kBadValue = 0x2909;

constexpr uint16_t kRecordLocked = 0x2A01;
constexpr uint16_t kTableLocked = 0x2A02;
constexpr uint16_t kRecordChanged = 0x2A03;  // another user stored the record since this handle read it

constexpr uint16_t kStopped = 0x2B01;        // a ProgressFn returned false
}  // namespace err

#if defined(__GNUC__)
#define PDX_COLD __attribute__((noinline, cold))
#else
#define PDX_COLD
#endif

class Status {
 public:
  Status() = default;  // ok
  Status(uint16_t code, std::string message) : code_(code), messages_(new std::vector<std::string>) {
    messages_->push_back(std::move(message));
  }
  // An ok Status owns nothing: making, moving and dropping one (several
  // times for every record a walk stores) is a few instructions, with no
  // call and no memory.
  Status(const Status& o) : code_(o.code_) {
    if (o.messages_) messages_ = new std::vector<std::string>(*o.messages_);
  }
  Status(Status&& o) noexcept : code_(o.code_), messages_(o.messages_) { o.messages_ = nullptr; }
  Status& operator=(const Status& o) {
    if (this != &o) *this = Status(o);
    return *this;
  }
  Status& operator=(Status&& o) noexcept {
    if (this != &o) {
      if (messages_) release();
      code_ = o.code_;
      messages_ = o.messages_;
      o.messages_ = nullptr;
    }
    return *this;
  }
  ~Status() {
    if (messages_) release();
  }
  static Status ok_status() { return Status(); }

  bool ok() const { return code_ == err::kOk; }
  uint16_t code() const { return code_; }
  // First (most general) message entry; empty when ok.
  const std::string& message() const {
    static const std::string empty;
    return messages_ && !messages_->empty() ? messages_->front() : empty;
  }
  const std::vector<std::string>& messages() const {
    static const std::vector<std::string> none;
    return messages_ ? *messages_ : none;
  }

  // Adds a further entry (detail) after the existing ones.
  Status& with(std::string detail) {
    if (!messages_) messages_ = new std::vector<std::string>;
    messages_->push_back(std::move(detail));
    return *this;
  }
  // "$2108"
  std::string code_text() const {
    char buf[8];
    std::snprintf(buf, sizeof buf, "$%04X", code_);
    return buf;
  }
  // Every entry, one per line, then the code.
  std::string to_string() const {
    if (ok()) return "ok";
    std::string s;
    for (const auto& m : messages()) {
      if (!s.empty()) s += '\n';
      s += m;
    }
    return s + " (" + code_text() + ")";
  }

 private:
  PDX_COLD void release() noexcept {
    delete messages_;
    messages_ = nullptr;
  }
  uint16_t code_ = err::kOk;
  std::vector<std::string>* messages_ = nullptr;  // owned; null until there is a message
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Status status) : v_(std::move(status)) {}

  bool ok() const { return v_.index() == 0; }
  const Status& status() const {
    static const Status okStatus;
    return ok() ? okStatus : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace pdx

#define PDX_RETURN_IF_ERROR(expr)          \
  do {                                     \
    ::pdx::Status pdx_st_ = (expr);        \
    if (!pdx_st_.ok()) return pdx_st_;     \
  } while (0)
