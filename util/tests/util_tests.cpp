// Tests of the shared utilities: CRC-32, progress marker, clock, heap seam.
#include <gtest/gtest.h>

#include "util/crc32.h"

TEST(Crc32, CheckValue)
{
    EXPECT_EQ(crc32_buf("123456789", 9), 0xFC891918u);
}
