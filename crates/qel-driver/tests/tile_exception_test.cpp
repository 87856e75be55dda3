#include <gtest/gtest.h>

TEST(Placeholder_tile_exception, Builds) {}
