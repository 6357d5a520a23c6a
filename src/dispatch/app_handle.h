#pragma once
// What a command reaches of the running application: the shell (windows,
// events, main thread) and the shared state. Cheap to copy; a copy keeps
// both alive, so an asynchronous task may hold one for as long as it runs.
#include <memory>
#include <stdexcept>

#include "dispatch/state.h"
#include "host/host.h"

namespace vellox {

class AppHandle {
 public:
  AppHandle(std::shared_ptr<Host> host, std::shared_ptr<StateRegistry> state)
      : host_(std::move(host)), state_(std::move(state)) {
    if (!host_ || !state_) throw std::invalid_argument("AppHandle needs a host and a state registry");
  }

  Host& host() const { return *host_; }
  const std::shared_ptr<Host>& host_ptr() const { return host_; }
  StateRegistry& state() const { return *state_; }
  const std::shared_ptr<StateRegistry>& state_ptr() const { return state_; }

  // The shared state of type T, or null when it was never registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return state_->try_get<T>();
  }

 private:
  std::shared_ptr<Host> host_;
  std::shared_ptr<StateRegistry> state_;
};

}  // namespace vellox
