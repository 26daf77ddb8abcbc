// The single translation unit that holds Asio's compiled implementation.
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
