/*
 * Builds the texts of the data errors and throws them: Check turns a failed engine status into an
 * EDBEngineError, and DatabaseError puts a component's name before the message.
 */
#include "DBErrors.h"

#include <cstdio>

#include "pdx/status.h"

namespace {

std::string JoinEntries(uint16_t code, const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    if (!text.empty()) text += '\n';
    text += entry;
  }
  if (text.empty()) text = "BDE error " + EngineCodeText(code);
  return text;
}

}  // namespace

std::string EngineCodeText(uint16_t code) {
  char buf[8];
  // A 16-bit code takes six bytes with the '$' and the terminator: 0x2A becomes "$002A".
  std::snprintf(buf, sizeof buf, "$%04X", code);
  return buf;
}

// The base is initialized before the members, so JoinEntries reads the entries before they are
// moved from.
EDBEngineError::EDBEngineError(uint16_t code, std::vector<std::string> entries)
    : EDatabaseError(JoinEntries(code, entries)), code_(code), entries_(std::move(entries)) {}

EDBEngineError::EDBEngineError(uint16_t code, const std::string& message,
                               std::vector<std::string> entries)
    : EDatabaseError(message), code_(code), entries_(std::move(entries)) {}

EDBEngineError::EDBEngineError(const pdx::Status& status)
    : EDBEngineError(status.code(), status.messages()) {}

void DatabaseError(const std::string& message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty())
    throw EDatabaseError(component->Name() + ": " + message);
  throw EDatabaseError(message);
}

void Check(const pdx::Status& status) {
  if (!status.ok()) throw EDBEngineError(status);
}
