// Boost.URL is compiled into the program from its sources: this is the one
// translation unit that does it. Use <boost/url/...> headers anywhere else.
#include <boost/url/src.hpp>
