#include <gtest/gtest.h>

TEST(Cron, Placeholder) {}
