#pragma once

#include <curl/curl.h>

// Running one prepared libcurl easy handle to its end, as curl_easy_perform does, on a multi handle
// whose wake-up sockets close on exec (curl_easy_perform makes its own without the mark, and they
// would reach every process started while the transfer runs).
namespace tolvet::http {

// The transfer's result; CURLE_OUT_OF_MEMORY when no multi handle could be made.
CURLcode perform(CURL* easy);

}  // namespace tolvet::http
