// Debian ships Boost.URL without its compiled library; its sources are built
// here once for the whole program.
#include <boost/url/src.hpp>
