// The errors of the data components.
//
// EDatabaseError: an error a data component raises about itself or a field
// ("Table1: Cannot perform this operation on a closed dataset",
// "Field 'Idx' cannot be modified"). EDBEngineError: a failure the table
// engine reported, carrying the engine's code and its message entries.
// Plain values; raise and catch on the GUI thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Classes.h"

namespace pdx {
class Status;
}

class TComponent;

class EDatabaseError : public Exception {
 public:
  explicit EDatabaseError(const std::string& message) : Exception(message) {}
};

class EDBEngineError : public EDatabaseError {
 public:
  // Message: the first entry, each further entry on its own line; when the
  // engine gave no text at all, "BDE error $XXXX".
  EDBEngineError(uint16_t code, std::vector<std::string> entries);
  // The message is given whole (the start-up error); the entries are kept.
  EDBEngineError(uint16_t code, const std::string& message, std::vector<std::string> entries);
  explicit EDBEngineError(const pdx::Status& status);

  uint16_t ErrorCode() const { return code_; }
  int ErrorCount() const { return static_cast<int>(entries_.size()); }
  const std::string& Errors(int index) const { return entries_.at(static_cast<size_t>(index)); }

 private:
  uint16_t code_;
  std::vector<std::string> entries_;
};

// Raises EDatabaseError; with a component, its name goes in front ("%s: %s").
[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);
// Raises EDBEngineError for a failed status (does nothing when it is ok).
void Check(const pdx::Status& status);

// "$2108": four upper-case hex digits.
std::string EngineCodeText(uint16_t code);
