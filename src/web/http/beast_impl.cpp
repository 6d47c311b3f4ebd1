// The one translation unit that compiles Beast's non-template code, so that the other files only
// instantiate templates (BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
