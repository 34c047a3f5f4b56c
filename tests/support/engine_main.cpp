/*
 * Runs the GoogleTest tests between one engine start and its shutdown.
 */
#include "support/engine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ombrix::testing::EngineEnvironment);
  return RUN_ALL_TESTS();
}
