// The system clock's device uptime is the kernel's boot-time clock: it agrees with the uptime
// the kernel reports, and it only moves forward.
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace quorvel;

TEST(SystemClockTest, UptimeIsTheKernelsBootTimeClock) {
    SystemClock clock;
    std::ifstream procUptime("/proc/uptime");
    double kernelUptime = -1;
    ASSERT_TRUE(procUptime >> kernelUptime);
    const double uptime = clock.uptimeSeconds();
    EXPECT_GT(uptime, 0);
    EXPECT_NEAR(uptime, kernelUptime, 5.0);
    EXPECT_GE(clock.uptimeSeconds(), uptime);
}
