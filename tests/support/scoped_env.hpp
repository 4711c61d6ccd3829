// Sets an environment variable for the life of the object, and puts back what it was (or unsets it).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace teska_testing {

class ScopedEnv {
 public:
  // `value` null: the variable is unset meanwhile.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable to `value` (null: unsets it) until the object goes or this is called again.
  void set(const char* value) {
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace teska_testing
