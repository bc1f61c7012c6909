#pragma once
// The system-wide 32-bit failure numbering and the contract a caller attaches
// to a failed call.
#include <cstdint>
#include <string>

namespace kavil::optimization {

// Groups of 0x100 by area, three named values each. The numbering is open: a
// code without a name is still a valid code and travels as a plain number.
enum class ErrorCode : int32_t {
    SUCCESS = 0x000,
    IO_TIMEOUT = 0x100,
    IO_READ_ERROR = 0x101,
    IO_WRITE_ERROR = 0x102,
    GPU_OOM = 0x200,
    GPU_TIMEOUT = 0x201,
    GPU_KERNEL_ERROR = 0x202,
    NUM_NAN = 0x300,
    NUM_INF = 0x301,
    NUM_CONVERGENCE_FAILURE = 0x302,
    DET_MISMATCH = 0x400,
    DET_SEED_MISMATCH = 0x401,
    DET_THREAD_ORDER_MISMATCH = 0x402,
    CPU_OVERLOAD = 0x500,
    CPU_QUEUE_SATURATION = 0x501,
    CPU_AFFINITY_ERROR = 0x502,
    PH_ABORT = 0x600,
    PH_TIME_BUDGET_EXCEEDED = 0x601,
    PH_WINDOW_TOO_LARGE = 0x602,
};

constexpr int32_t toInt(ErrorCode code) noexcept { return static_cast<int32_t>(code); }

// Only the parameter hash and the window travel into events; the other fields
// are kept for the caller.
struct CallContract {
    double time_budget_ms = 0.0;
    bool strict_time_enforcement = false;
    std::string operation_name;
    uint64_t params_hash = 0;
    int64_t window_start_ns = 0;
    int64_t window_end_ns = 0;
};

}  // namespace kavil::optimization
