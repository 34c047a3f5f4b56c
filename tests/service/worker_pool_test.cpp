#include <gtest/gtest.h>

TEST(WorkerPool, Placeholder) {}
