#include <gtest/gtest.h>

TEST(Placeholder_quote, Builds) {}
