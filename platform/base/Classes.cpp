/*
 * Keeps both ends of the ownership link in step: the constructor enters a component in its owner's
 * list, the destructor takes it out, and the name lookup scans direct children only, first match
 * winning.
 */
#include "Classes.h"

#include <algorithm>
#include <strings.h>

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_ != nullptr) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  // Destroy owned components newest first; each one unlinks itself.
  while (!components_.empty()) delete components_.back();
  if (owner_ != nullptr) {
    auto& siblings = owner_->components_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  for (TComponent* c : components_)
    if (strcasecmp(c->Name().c_str(), name.c_str()) == 0) return c;
  return nullptr;
}
