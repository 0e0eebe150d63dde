// TObject, TComponent and the exception base classes shared by every
// platform layer (data components and windowing components alike).
//
// Ownership: a component destroys the components it owns when it is
// destroyed, newest first. A component removes itself from its owner's list
// when it is destroyed on its own. Single-threaded: everything runs on the
// GUI thread.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class TObject {
 public:
  virtual ~TObject() = default;
};

// The base of every error the platform raises. Message() is UTF-8.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// The silent error: ends the current action, and the default error display
// shows nothing for it.
class EAbort : public Exception {
 public:
  explicit EAbort(const std::string& message = "Operation aborted") : Exception(message) {}
};

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  TComponent* Owner() const { return owner_; }

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }
  // The owned component of that name (compared without regard to case), or null.
  TComponent* FindComponent(const std::string& name) const;

  // Called once every component of a loaded form description exists and its
  // references are resolved.
  virtual void Loaded() {}

 private:
  std::string name_;
  TComponent* owner_;
  std::vector<TComponent*> components_;
};
