#pragma once

// A plain libcurl client for the local MCP endpoint: one request, every header as given, no
// defaults added. Used by the endpoint's tests and by the fake coding-agent program.

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvet::testing {

struct LocalReply {
  long status = 0;  // 0 when no answer came
  std::string body;
  std::string content_type;
  std::string error;  // libcurl's words when the request failed
};

// Sends `method` to http://127.0.0.1:{port}{path} with exactly `headers` ("Name: value"; "Name:"
// removes one libcurl would add) and `body`.
inline LocalReply local_request(std::uint16_t port, const std::string& method, const std::string& path,
                                const std::vector<std::string>& headers, const std::string& body,
                                long timeout_ms = 30000) {
  LocalReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.error = "no curl handle";
    return reply;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* list = nullptr;
  // libcurl adds these for a POST unless told not to.
  list = curl_slist_append(list, "Expect:");
  bool has_type = false;
  for (const auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    if (h.rfind("Content-Type", 0) == 0) has_type = true;
  }
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST" || !body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) reply.content_type = type;
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace tolvet::testing
