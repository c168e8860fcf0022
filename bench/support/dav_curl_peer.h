#pragma once
// The libcurl side of the DAV benchmarks: one easy handle (one keep-alive connection) sending a method with a body
// under the account's Basic credentials, and the resource texts of a multistatus answer with the server's XML
// escapes undone.
#include <curl/curl.h>

#include <string>
#include <vector>

namespace brimlet::bench {

struct DavCurl {
  DavCurl(std::string user, std::string password) : credentials(std::move(user) + ":" + std::move(password)) {}
  ~DavCurl() { curl_easy_cleanup(h); }
  DavCurl(const DavCurl&) = delete;
  DavCurl& operator=(const DavCurl&) = delete;

  static std::size_t sink(char* p, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  }
  long send(const std::string& method, const std::string& url, const std::string& body,
            const std::vector<std::string>& headers, std::string& answer) {
    curl_slist* list = nullptr;
    for (const auto& h2 : headers) list = curl_slist_append(list, h2.c_str());
    answer.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_USERPWD, credentials.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DavCurl::sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    return status;
  }

  CURL* h = curl_easy_init();
  std::string credentials;
};

// Every text from `begin` ("BEGIN:VCALENDAR", "BEGIN:VCARD") to its `end` line in a multistatus answer.
inline std::vector<std::string> multistatus_texts(const std::string& answer, const std::string& begin,
                                                  const std::string& end_line) {
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = answer.find(begin, at)) != std::string::npos;) {
    const auto end = answer.find(end_line, at);
    if (end == std::string::npos) break;
    const std::size_t stop = end + end_line.size();
    std::string text;
    for (std::size_t i = at; i < stop; ++i) {
      if (answer.compare(i, 5, "&#13;") == 0) {
        text += '\r';
        i += 4;
      } else if (answer.compare(i, 4, "&lt;") == 0) {
        text += '<';
        i += 3;
      } else if (answer.compare(i, 4, "&gt;") == 0) {
        text += '>';
        i += 3;
      } else if (answer.compare(i, 5, "&amp;") == 0) {
        text += '&';
        i += 4;
      } else {
        text += answer[i];
      }
    }
    out.push_back(std::move(text));
    at = stop;
  }
  return out;
}

}  // namespace brimlet::bench
