// Every unit test runs with the process's state built and bound as main
// builds it, so that a module reached on the way has its state; a test of a
// module's handlers builds that module's state itself and binds it.
#include <gtest/gtest.h>

#include "support/process_state.hpp"

namespace {

class ProcessState : public testing::Environment {
 public:
  void SetUp() override { corvantis::testing_support::process_state(); }
};

testing::Environment* const process_state = testing::AddGlobalTestEnvironment(new ProcessState);

}  // namespace
