/*
 * Drives a single easy handle through a private multi handle: transfer, wait, repeat until nothing
 * is running, then take the result from the message queue.
 */
#include "net/perform.hpp"

#include "net/close_on_exec.hpp"

#include <memory>

namespace tolvet::http {

CURLcode perform(CURL* easy) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(making_close_on_exec([] { return curl_multi_init(); }),
                                                              &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    // Sleeps until a socket is ready or a second has passed, so the loop does not spin.
    if (mc == CURLM_OK && running > 0) mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) break;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  // The easy handle belongs to the caller, so it is detached before the multi handle is cleaned
  // up.
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace tolvet::http
