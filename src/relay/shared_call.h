#pragma once

// One call per key in flight: callers that arrive while it runs wait for its result
// instead of starting their own, so slow polls never pile up.

#include <cstddef>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qvhub::relay {

template <class T>
class SharedCall {
  public:
    template <class F>
    T Run(const std::string& key, F&& call) {
        std::promise<T> promise;
        std::shared_future<T> result;
        bool mine = false;
        {
            std::lock_guard lock(mutex_);
            auto it = inFlight_.find(key);
            if (it != inFlight_.end()) {
                result = it->second.result;
                ++it->second.callers;
            } else {
                result = promise.get_future().share();
                inFlight_.emplace(key, Call{result, 1});
                mine = true;
            }
        }
        if (mine) {
            try {
                T value = std::forward<F>(call)();
                Done(key);
                promise.set_value(std::move(value));
            } catch (...) {
                Done(key);
                promise.set_exception(std::current_exception());
            }
        }
        return result.get();
    }

    // Callers waiting on the key's call, the one making it included; 0 when none runs.
    std::size_t Callers(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = inFlight_.find(key);
        return it == inFlight_.end() ? 0 : it->second.callers;
    }

  private:
    struct Call {
        std::shared_future<T> result;
        std::size_t callers = 0;
    };
    void Done(const std::string& key) {
        std::lock_guard lock(mutex_);
        inFlight_.erase(key);
    }

    mutable std::mutex mutex_;  // inFlight_
    std::map<std::string, Call> inFlight_;
};

}  // namespace qvhub::relay
