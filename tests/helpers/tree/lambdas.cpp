// Leaks made where C++ gives the code no name of its own: the body of a lambda run by
// std::thread, a task a small thread pool runs, and a member of a function-local class. Built
// with debug information and without qv, for the preload: each report names the lambda or the
// member and its line, as addr2line does.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Blocks are kept here, then forgotten: the report must find them lost, not reachable.
std::vector<void *> kept;

void keep(void *block) {
    std::memset(block, 0, 8);
    kept.push_back(block);
}

class Pool {
  public:
    explicit Pool(int threads) {
        for (int i = 0; i < threads; ++i) {
            workers_.emplace_back([this] { serve(); });
        }
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        for (std::thread &worker : workers_) {
            worker.join();
        }
    }
    void submit(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

  private:
    void serve() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                ready_.wait(hold, [this] { return done_ || !tasks_.empty(); });
                if (tasks_.empty()) {
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> workers_;
    bool done_ = false;
};

} // namespace

int main() {
    std::thread worker([] {
        keep(std::malloc(48)); // the thread's leak
    });
    worker.join();

    struct Local {
        static void make() {
            keep(std::malloc(40)); // the local class's leak
        }
    };
    Local::make();

    {
        Pool pool(2);
        pool.submit([] {
            keep(std::malloc(32)); // the task's leak
        });
    }
    kept.clear();
    kept.shrink_to_fit();
    return 0;
}
