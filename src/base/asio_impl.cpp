// The one translation unit that compiles Asio's non-template code, so that the other files only
// instantiate templates (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
