#include <gtest/gtest.h>

TEST(Placeholder_framing, Builds) {}
