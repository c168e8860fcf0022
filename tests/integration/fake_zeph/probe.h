#pragma once
// A bare libcurl request for checking the fake backend from the outside: no redirects followed, the fake's
// certificate trusted alone, one connection per call.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brimlet::testing {

struct ProbeAnswer {
  CURLcode result = CURLE_OK;
  long status = 0;
  std::string headers;  // the raw header block
  std::string body;
  double seconds = 0;   // from the start of the call to its end

  bool has_header(const std::string& line) const { return headers.find(line + "\r\n") != std::string::npos; }
};

struct ProbeRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers{};  // "Name: value"
  std::string body{};
  std::chrono::milliseconds timeout{20000};
  // Set: the body is streamed from it instead (chunked); it fills the buffer and answers the bytes written, 0 at
  // the end.
  std::function<std::size_t(char*, std::size_t)> stream{};
};

inline ProbeAnswer probe(const ProbeRequest& request, const std::string& ca_file) {
  ProbeAnswer answer;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  if (request.stream) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  auto append = +[](char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  };
  auto pull = +[](char* buffer, size_t size, size_t count, void* source) {
    return (*static_cast<const std::function<std::size_t(char*, std::size_t)>*>(source))(buffer, size * count);
  };
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  if (request.stream) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, pull);
    curl_easy_setopt(curl, CURLOPT_READDATA, &request.stream);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (!request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  const auto start = std::chrono::steady_clock::now();
  answer.result = curl_easy_perform(curl);
  answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace brimlet::testing
