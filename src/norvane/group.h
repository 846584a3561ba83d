#pragma once
// A single-flight map: concurrent first Gets of a key run one constructor and share its
// value; a value the checker rejects is dropped and built again.
#include <any>
#include <chrono>
#include <condition_variable>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "norvane/error.h"
#include "shards/runtime.h"

namespace norvane {

template <class V>
class Group {
 public:
  using NewFunc = std::function<std::pair<V, Error>()>;
  using NewWithArgFunc = std::function<std::pair<V, Error>(const std::string& key, const std::any& arg)>;
  using CheckerFunc = std::function<bool(const V&)>;

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // With a deadline, a caller waits for someone else's build only until then, and does not
  // start a build once it has passed: it gets "client request timeout" instead (a built value is
  // still returned). The constructor bounds its own work.
  std::pair<V, Error> Get(const std::string& key, const NewFunc& make, Deadline deadline = std::nullopt) {
    std::shared_ptr<Slot> slot;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        auto it = items_.find(key);
        if (it == items_.end()) {
          if (deadline && std::chrono::steady_clock::now() >= *deadline) return {V{}, ErrClientRequestTimeout()};
          slot = std::make_shared<Slot>();
          items_[key] = slot;
          break;
        }
        slot = it->second;
        if (!slot->done) {
          // Someone else is building it: wait for that value.
          shards::MayBlock("norvane Group wait");
          auto done = [&] { return slot->done; };
          if (!deadline) {
            slot->cv.wait(lock, done);
          } else if (!slot->cv.wait_until(lock, *deadline, done)) {
            return {V{}, ErrClientRequestTimeout()};
          }
          if (!slot->ok) return {V{}, ErrValueException()};
          return {slot->value, Error()};
        }
        if (slot->ok && (!checker_ || checker_(slot->value))) return {slot->value, Error()};
        items_.erase(it);  // stale: build a new one
      }
    }
    auto [value, err] = make();
    std::unique_lock lock(mu_);
    slot->done = true;
    if (err) {
      auto it = items_.find(key);
      if (it != items_.end() && it->second == slot) items_.erase(it);
      slot->cv.notify_all();
      return {V{}, err};
    }
    slot->ok = true;
    slot->value = value;
    slot->cv.notify_all();
    return {value, Error()};
  }

  std::pair<V, Error> GetWithArg(const std::string& key, const std::any& arg) {
    NewWithArgFunc f;
    {
      std::lock_guard lock(mu_);
      f = new_with_arg_;
    }
    if (!f) return {V{}, ErrNewFuncUndefined()};
    return Get(key, [&] { return f(key, arg); });
  }

  void SetNewWithArgFunc(NewWithArgFunc f) {
    std::lock_guard lock(mu_);
    new_with_arg_ = std::move(f);
  }
  void SetChecker(CheckerFunc f) {
    std::lock_guard lock(mu_);
    checker_ = std::move(f);
  }
  void Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    items_.erase(key);
  }
  // Visits the built values until `visit` returns false.
  void Range(const std::function<bool(const std::string&, const V&)>& visit) {
    std::vector<std::pair<std::string, V>> snapshot;
    {
      std::lock_guard lock(mu_);
      for (auto& [k, s] : items_) {
        if (s->done && s->ok) snapshot.emplace_back(k, s->value);
      }
    }
    for (auto& [k, v] : snapshot) {
      if (!visit(k, v)) return;
    }
  }

 private:
  struct Slot {
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    V value{};
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> items_;
  CheckerFunc checker_;
  NewWithArgFunc new_with_arg_;
};

}  // namespace norvane
