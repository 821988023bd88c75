// The only test object that carries the checkout's paths: the definitions
// are given to this file alone.
namespace corvantis::testing_support::paths {
const char* bin() {
  return CORVANTIS_TEST_BIN;
}
const char* fakes() {
  return CORVANTIS_TEST_FAKES;
}
const char* fixtures() {
  return CORVANTIS_TEST_FIXTURES;
}
const char* tests() {
  return CORVANTIS_TEST_TESTS_DIR;
}
const char* source() {
  return CORVANTIS_TEST_SOURCE_DIR;
}
}  // namespace corvantis::testing_support::paths
