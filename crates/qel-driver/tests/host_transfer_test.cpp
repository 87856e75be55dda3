#include <gtest/gtest.h>

TEST(Placeholder_host_transfer, Builds) {}
