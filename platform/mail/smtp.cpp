#include "platform/mail/smtp.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/rtl/exceptions.h"

namespace mail {

namespace {

std::mutex OptionsLock;
// Guarded by OptionsLock.
TSmtpOptions CurrentOptions;

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsBlank(char C) {
  return C == ' ' || C == '\t';
}

std::string Trimmed(const std::string& Text) {
  std::size_t start = 0, end = Text.size();
  while (start < end && IsBlank(Text[start]))
    ++start;
  while (end > start && IsBlank(Text[end - 1]))
    --end;
  return Text.substr(start, end - start);
}

// CR, LF and NUL end an SMTP command or a header line: a text that goes into
// either may hold none of them.
bool HoldsLineBreak(const std::string& Text) {
  return Text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// One address as the envelope takes it (see SmtpAddresses).
void CheckAddress(const std::string& Address) {
  const std::size_t at = Address.rfind('@');
  bool sound = at != std::string::npos && at > 0 && at + 1 < Address.size();
  for (char c : Address) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::strchr("<>()\"\\", c) != nullptr) sound = false;
  }
  if (!sound) throw rtl::Exception("Ugyldig e-mailadresse: " + Address);
}

// A host name or an IPv4 or IPv6 address as the URL takes it: "[...]"
// around an IPv6 address; empty when Host cannot be one.
std::string UrlHost(const std::string& Host) {
  if (Host.empty()) return {};
  const bool ipv6 = Host.find(':') != std::string::npos;
  for (char c : Host) {
    const auto u = static_cast<unsigned char>(c);
    const bool fits = ipv6 ? std::isxdigit(u) || c == ':' || c == '.'
                           : std::isalnum(u) || c == '-' || c == '.' || c == '_' || u >= 0x80;
    if (!fits) return {};
  }
  return ipv6 ? "[" + Host + "]" : Host;
}

// The name the client gives in EHLO: this machine's name.
std::string LocalName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "localhost";
  return name;
}

struct TCurlCleanup {
  void operator()(CURL* Curl) const { curl_easy_cleanup(Curl); }
};
struct TCurlReset {
  void operator()(CURL* Curl) const { curl_easy_reset(Curl); }
};

// The client of this thread's sends, made at its first send. Its
// connections are never kept (each send connects anew and closes), nor its
// TLS sessions (each send's server proves itself in full); what it keeps
// from one send to the next is its own set-up, which a client made for
// every send would make again.
CURL* ThreadClient() {
  thread_local const std::unique_ptr<CURL, TCurlCleanup> client(curl_easy_init());
  return client.get();
}
struct TSlistCleanup {
  void operator()(curl_slist* List) const { curl_slist_free_all(List); }
};

// The message going out, read by the client in pieces.
struct TUpload {
  const std::string* Bytes = nullptr;
  std::size_t Position = 0;
};

std::size_t ReadUpload(char* Buffer, std::size_t Size, std::size_t Count, void* User) {
  auto* upload = static_cast<TUpload*>(User);
  const std::size_t n = std::min(Size * Count, upload->Bytes->size() - upload->Position);
  std::memcpy(Buffer, upload->Bytes->data() + upload->Position, n);
  upload->Position += n;
  return n;
}

// The server's last refusal (a reply beginning 4 or 5) while the send was
// in work; a later positive reply clears it (the client goes on after a
// refused EHLO with HELO). Replies after QUIT do not count: the client says
// QUIT also after a failure.
struct TReplies {
  std::string Refusal;
  bool Quitting = false;
};

int WatchReplies(CURL*, curl_infotype Type, char* Data, std::size_t Size, void* User) {
  auto* replies = static_cast<TReplies*>(User);
  if (Type == CURLINFO_HEADER_OUT && Size >= 4 && std::strncmp(Data, "QUIT", 4) == 0)
    replies->Quitting = true;
  if (Type != CURLINFO_HEADER_IN || replies->Quitting || Size == 0) return 0;
  std::string line(Data, std::min<std::size_t>(Size, 512));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line[0] == '4' || line[0] == '5')
    replies->Refusal = line;
  else
    replies->Refusal.clear();
  return 0;
}

void Set(CURL* Curl, CURLoption Option, long Value) {
  curl_easy_setopt(Curl, Option, Value);
}
void Set(CURL* Curl, CURLoption Option, const std::string& Value) {
  curl_easy_setopt(Curl, Option, Value.c_str());
}

}  // namespace

void SetSmtpOptions(const TSmtpOptions& Options) {
  std::lock_guard lock(OptionsLock);
  CurrentOptions = Options;
}

TSmtpOptions SmtpOptions() {
  std::lock_guard lock(OptionsLock);
  return CurrentOptions;
}

std::vector<std::string> SmtpAddresses(const std::string& Text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= Text.size()) {
    std::size_t end = Text.find_first_of(";,", start);
    if (end == std::string::npos) end = Text.size();
    const std::string item = Trimmed(Text.substr(start, end - start));
    if (!item.empty()) {
      CheckAddress(item);
      out.push_back(item);
    }
    start = end + 1;
  }
  return out;
}

TSmtpResult SendThroughSmtp(const TSmtpSettings& Settings, const TMailMessage& Message,
                            const std::string& BlindCopies) {
  TSmtpResult result;
  std::vector<std::string> recipients, blindCopies;
  std::string url, bytes;
  TMailMessage wire = Message;
  try {
    for (const std::string* text : {&Message.FromAddress, &Message.FromName, &Message.Subject,
                                    &Message.Recipients, &BlindCopies})
      if (HoldsLineBreak(*text))
        throw rtl::Exception("Linjeskift i afsender, emne eller modtager af e-mailen");
    wire.FromAddress = Trimmed(Message.FromAddress);
    if (wire.FromAddress.find_first_of(";,") != std::string::npos ||
        SmtpAddresses(wire.FromAddress).size() != 1)
      throw rtl::Exception("Ugyldig afsenderadresse: " + Message.FromAddress);
    recipients = SmtpAddresses(Message.Recipients);
    blindCopies = SmtpAddresses(BlindCopies);
    if (recipients.empty()) throw rtl::Exception("Ingen modtager af e-mailen");
    if (recipients.size() + blindCopies.size() > MaxSmtpRecipients)
      throw rtl::Exception("Mere end " + std::to_string(MaxSmtpRecipients) +
                           " modtagere af e-mailen");
    const std::string host = UrlHost(Trimmed(Settings.Host));
    if (host.empty()) throw rtl::Exception("Ugyldig SMTP-server: " + Settings.Host);
    if (Settings.Port < 1 || Settings.Port > 65535)
      throw rtl::Exception("Ugyldig SMTP-port: " + std::to_string(Settings.Port));
    url = "smtp://" + host + ":" + std::to_string(Settings.Port) + "/";
    // The To header names exactly the addresses of the envelope.
    wire.Recipients.clear();
    for (const std::string& r : recipients)
      wire.Recipients += (wire.Recipients.empty() ? "" : ", ") + r;
    bytes = BuildMessage(wire, TLineEnd::CRLF);
  } catch (const rtl::Exception& e) {
    result.Error = e.Message();
    return result;
  }

  InitCurl();
  const TSmtpOptions options = SmtpOptions();
  // What the client's callbacks and options point to outlives the send.
  TUpload upload{&bytes, 0};
  TReplies replies;
  char errorText[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, TSlistCleanup> envelope;
  CURL* c = ThreadClient();
  if (c == nullptr) {
    result.Error = "libcurl kunne ikke startes";
    return result;
  }
  // No option of an earlier send, nor a pointer into its memory, stays set.
  const std::unique_ptr<CURL, TCurlReset> reset(c);
  std::unique_ptr<char, decltype(&curl_free)> ehlo(curl_easy_escape(c, LocalName().c_str(), 0),
                                                   &curl_free);
  if (ehlo) url += ehlo.get();
  Set(c, CURLOPT_URL, url);
  Set(c, CURLOPT_PROTOCOLS_STR, std::string("smtp"));
  Set(c, CURLOPT_NOSIGNAL, 1L);
  // One connection per send, closed when it ends.
  Set(c, CURLOPT_FRESH_CONNECT, 1L);
  Set(c, CURLOPT_FORBID_REUSE, 1L);
  const long timeout = std::max(1L, options.TimeoutSeconds);
  Set(c, CURLOPT_CONNECTTIMEOUT, timeout);
  Set(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
  Set(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  Set(c, CURLOPT_LOW_SPEED_TIME, timeout);
  Set(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  Set(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  Set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  Set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CaFile.empty()) Set(c, CURLOPT_CAINFO, options.CaFile);
  if (!Settings.User.empty()) {
    Set(c, CURLOPT_USERNAME, Settings.User);
    Set(c, CURLOPT_PASSWORD, Settings.Password);
  }
  Set(c, CURLOPT_MAIL_FROM, "<" + wire.FromAddress + ">");
  for (const auto* list : {&recipients, &blindCopies})
    for (const std::string& address : *list) {
      curl_slist* head = curl_slist_append(envelope.get(), ("<" + address + ">").c_str());
      if (head == nullptr) {
        result.Error = "Ikke nok hukommelse";
        return result;
      }
      if (!envelope) envelope.reset(head);
    }
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, envelope.get());
  Set(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &WatchReplies);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &replies);
  Set(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode code = curl_easy_perform(c);
  if (code == CURLE_OK) {
    result.Sent = true;
  } else if (!replies.Refusal.empty()) {
    result.Error = replies.Refusal;
  } else {
    result.Error = errorText[0] != 0 ? errorText : curl_easy_strerror(code);
  }
  return result;
}

}  // namespace mail
