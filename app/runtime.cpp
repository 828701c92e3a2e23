#include "app/runtime.h"

namespace app {

Runtime::Runtime(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

Runtime::~Runtime() { Shutdown(); }

void Runtime::Spawn(Task task) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  queue_.push_back(std::move(task));
  if (idle_ == 0 && threads_.size() < max_threads_) {
    threads_.emplace_back([this](std::stop_token st) { Work(st); });
  } else {
    cv_.notify_one();
  }
}

void Runtime::Work(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = cv_.wait(lock, st, [&] { return !queue_.empty(); });
    --idle_;
    if (!got) return;  // stop requested
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task(st);
    lock.lock();
  }
}

void Runtime::Shutdown() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  threads.clear();  // joins
}

}  // namespace app
