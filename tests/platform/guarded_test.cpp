#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/guarded.h"

namespace tavo {
namespace {

TEST(Guarded, AHolderEndingAbnormallyPoisonsTheLock) {
    Guarded<int> value(1);
    {
        auto lock = value.lock();
        ASSERT_TRUE(lock);
        **lock = 2;
    }
    EXPECT_FALSE(value.is_poisoned());
    try {
        auto lock = value.lock();
        **lock = 3;
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.is_poisoned());
    EXPECT_FALSE(value.lock().has_value());
}

}  // namespace
}  // namespace tavo
