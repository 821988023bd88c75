#pragma once
// Where the built executable and the test folders are. They are compiled
// into one object only (paths.cpp), so every other test object is the same
// in every checkout and the compiler cache serves them to a second clone.
namespace corvantis::testing_support::paths {
const char* bin();
const char* fakes();
const char* fixtures();
const char* tests();
const char* source();
}  // namespace corvantis::testing_support::paths

#define CORVANTIS_BIN (::corvantis::testing_support::paths::bin())
#define CORVANTIS_FAKES (::corvantis::testing_support::paths::fakes())
#define CORVANTIS_FIXTURES (::corvantis::testing_support::paths::fixtures())
#define CORVANTIS_TESTS_DIR (::corvantis::testing_support::paths::tests())
#define CORVANTIS_SOURCE_DIR (::corvantis::testing_support::paths::source())
