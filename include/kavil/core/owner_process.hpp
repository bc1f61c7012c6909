#pragma once
// The process an object belongs to.  After fork() a child inherits objects
// whose threads, locks and handles describe the parent; it must neither join
// nor wait for those, and an object that starts its threads anew in the
// child takes itself over so its destructor joins them there.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

namespace kavil {

class OwnerProcess {
public:
    OwnerProcess() noexcept : pid_(::getpid()) {}
    OwnerProcess(const OwnerProcess&) = delete;
    OwnerProcess& operator=(const OwnerProcess&) = delete;

    bool isCurrent() const noexcept { return pid_.load(std::memory_order_acquire) == ::getpid(); }
    void takeOver() noexcept { assign(::getpid()); }
    void assign(pid_t pid) noexcept { pid_.store(pid, std::memory_order_release); }

private:
    std::atomic<pid_t> pid_;
};

}  // namespace kavil
