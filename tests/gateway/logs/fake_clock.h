// The log writers' clock, set by the test: SetClock(FakeNow) and move g_now.
#pragma once

#include <time.h>

#include <atomic>

namespace tarn::test {

inline std::atomic<time_t> g_now{0};
inline time_t FakeNow() {
    return g_now.load();
}

}  // namespace tarn::test
