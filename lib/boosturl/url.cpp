// Debian ships Boost.URL without its compiled library: build it once here.
#include <boost/url/src.hpp>
