// Later launches of the application, handed over by the single-instance listener before or after
// the application is ready to take them.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

// Thread-safe. Launches that arrive before a target is set wait in order and are handed over
// when it is set.
class LaunchRelay {
public:
    using Target = std::function<void(std::vector<std::string> args, std::string cwd)>;

    void deliver(std::vector<std::string> args, std::string cwd) {
        Target target;
        {
            std::lock_guard lock(mutex_);
            if (!target_) {
                queued_.emplace_back(std::move(args), std::move(cwd));
                return;
            }
            target = target_;
        }
        target(std::move(args), std::move(cwd));
    }

    void set_target(Target target) {
        std::vector<std::pair<std::vector<std::string>, std::string>> queued;
        {
            std::lock_guard lock(mutex_);
            target_ = target;
            queued.swap(queued_);
        }
        for (auto& [args, cwd] : queued) target(std::move(args), std::move(cwd));
    }

private:
    std::mutex mutex_;
    Target target_;
    std::vector<std::pair<std::vector<std::string>, std::string>> queued_;
};

}  // namespace zelk
