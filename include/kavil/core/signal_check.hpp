#pragma once
// Long loops stop for a pending signal (Ctrl-C) through a hook that the
// bindings install, so that the library itself knows nothing of Python.
#include <cstddef>
#include <cstdint>

namespace kavil {

// Whether a signal is pending that should stop the computation.  The library
// calls it only on the thread that called into it (in Python, the thread that
// holds the GIL), never on a loop's worker threads.
using SignalHook = bool (*)() noexcept;

// Replaces the hook (nullptr: none, the default).
void installSignalHook(SignalHook hook) noexcept;

// Whether the hook says a signal is pending; false without a hook.
bool signalPending() noexcept;

// Thrown out of a long loop once a signal is pending, and caught by whoever
// installed the hook.  Not a std::exception, so that no handler of failed
// computations takes it for one.
struct Interrupted {};

// Throws Interrupted when signalPending().
void checkSignals();

// A loop's poll: step(work) counts its work as it goes and calls `Ask` once
// `every` units have passed since it last did, so a cheap step costs one
// subtraction.
template <typename Ask>
class PollEvery {
public:
    explicit PollEvery(uint64_t every) : every_(every), left_(every) {}
    void step(uint64_t work = 1) {
        if (work < left_) {
            left_ -= work;
            return;
        }
        left_ = every_;
        Ask{}();
    }

private:
    uint64_t every_;
    uint64_t left_;
};

struct AskSignalHook {
    void operator()() const { checkSignals(); }
};

// The library's poll, which asks the hook.
using SignalPoll = PollEvery<AskSignalHook>;

// Bytes copied between two asks: a few milliseconds of memcpy.
inline constexpr size_t kPollCopyBytes = size_t{16} << 20;

// step(at, n) over `bytes` bytes in blocks of n = kPollCopyBytes (the last
// shorter), asking the hook before each.
template <typename Step>
void inBlocksCheckingSignals(uint64_t bytes, Step&& step) {
    for (uint64_t done = 0; done < bytes;) {
        checkSignals();
        const uint64_t n = bytes - done < kPollCopyBytes ? bytes - done : kPollCopyBytes;
        step(done, n);
        done += n;
    }
}

// memcpy of `bytes` bytes in blocks of kPollCopyBytes, asking the hook
// before each: a copy of gigabytes answers within milliseconds.
// Interrupted leaves `dst` partly written.
void copyCheckingSignals(void* dst, const void* src, size_t bytes);

}  // namespace kavil
