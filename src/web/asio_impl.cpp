// The one translation unit that compiles Asio's and Beast's non-template code, so that the other
// files only instantiate templates (BOOST_ASIO_SEPARATE_COMPILATION, BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
