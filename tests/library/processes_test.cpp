#include <gtest/gtest.h>

TEST(Processes, Placeholder) {}
