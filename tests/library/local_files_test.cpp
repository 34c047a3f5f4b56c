#include <gtest/gtest.h>

TEST(LocalFiles, Placeholder) {}
