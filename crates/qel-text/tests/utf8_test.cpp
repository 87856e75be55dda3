#include <gtest/gtest.h>

TEST(Placeholder_utf8, Builds) {}
