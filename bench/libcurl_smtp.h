#pragma once

// libcurl alone sending one prebuilt message over SMTP on a connection of
// its own, with the fewest options a send needs: the peer of the mail
// benchmarks. Raises std::runtime_error with libcurl's text on failure.
//
//   SendOneWithLibcurl("smtp://127.0.0.1:2525", "<a@b.dk>", "<c@d.dk>", bytes);

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace libcurl_smtp_detail {

struct TReader {
  const std::string* Bytes;
  std::size_t Position;
};

inline std::size_t ReadBytes(char* Buffer, std::size_t Size, std::size_t Count, void* User) {
  auto* reader = static_cast<TReader*>(User);
  const std::size_t n = std::min(Size * Count, reader->Bytes->size() - reader->Position);
  std::memcpy(Buffer, reader->Bytes->data() + reader->Position, n);
  reader->Position += n;
  return n;
}

}  // namespace libcurl_smtp_detail

inline void SendOneWithLibcurl(const std::string& Url, const char* From,
                               const std::string& Recipient, const std::string& Bytes) {
  using namespace libcurl_smtp_detail;
  CURL* curl = curl_easy_init();
  curl_slist* recipients = curl_slist_append(nullptr, Recipient.c_str());
  TReader reader{&Bytes, 0};
  curl_easy_setopt(curl, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, From);
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadBytes);
  curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(Bytes.size()));
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(recipients);
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}
