#include "platform/mail/mail_message.h"

#include <gmime/gmime.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/rtl/exceptions.h"

namespace mail {

namespace {

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// A GObject reference released when the holder goes.
template <typename T>
struct TUnref {
  void operator()(T* Object) const {
    if (Object != nullptr) g_object_unref(Object);
  }
};
template <typename T>
using TRef = std::unique_ptr<T, TUnref<T>>;

// A recipient list as GMime reads it; ";" separates addresses as "," does.
TRef<InternetAddressList> ParseAddresses(const std::string& Text) {
  InitGMime();
  std::string commas = Text;
  for (char& c : commas)
    if (c == ';') c = ',';
  TRef<InternetAddressList> list(internet_address_list_parse(nullptr, commas.c_str()));
  return list;
}

// A recipient list holding nothing but separators and blanks.
bool Blank(const std::string& Recipients) {
  for (char c : Recipients)
    if (c != ' ' && c != '\t' && c != ',' && c != ';' && c != '\r' && c != '\n') return false;
  return true;
}

// The bare addresses of a list, groups opened, in order.
void CollectAddresses(InternetAddressList* List, std::vector<std::string>& Out, int Depth) {
  if (Depth > 4) return;  // groups do not nest; bounded all the same
  const int count = internet_address_list_length(List);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(List, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      if (addr != nullptr && *addr != 0) Out.emplace_back(addr);
    } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
      CollectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), Out,
                       Depth + 1);
    }
  }
}

// Text with every CR LF and lone CR as LF.
std::string LineFeeds(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    if (Text[i] == '\r') {
      out += '\n';
      if (i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
    } else {
      out += Text[i];
    }
  }
  return out;
}

// A text that goes into a header on one line: a line break (CR LF, CR or
// LF) or another control character becomes one blank, so that no text can
// end its header and start one of its own.
std::string OneLine(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (std::size_t i = 0; i < Text.size(); ++i) {
    const auto c = static_cast<unsigned char>(Text[i]);
    if (c == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') continue;
    out += c < 0x20 || c == 0x7F ? ' ' : Text[i];
  }
  return out;
}

// The process's time zone, read once: GLib's own "local" zone looks at the
// system's zone file anew for every date.
GTimeZone* LocalTimeZone() {
  static GTimeZone* const zone = g_time_zone_new_local();
  return zone;
}

// Random bits of the message ids, fetched from the kernel for many ids at a
// time and used once each.
constexpr std::size_t IdRandomBytes = 15;
constexpr std::size_t IdsPerFetch = 64;

void RandomIdBytes(unsigned char (&Out)[IdRandomBytes]) {
  thread_local unsigned char pool[IdRandomBytes * IdsPerFetch];
  thread_local std::size_t used = sizeof pool;
  if (used == sizeof pool) {
    std::size_t filled = 0;
    while (filled < sizeof pool) {
      const ssize_t n = ::getrandom(pool + filled, sizeof pool - filled, 0);
      if (n > 0)
        filled += static_cast<std::size_t>(n);
      else if (errno != EINTR)
        throw rtl::Exception("Ingen tilfældige tal til e-mailens id");
    }
    used = 0;
  }
  std::memcpy(Out, pool + used, IdRandomBytes);
  // Bytes handed out are not kept.
  std::memset(pool + used, 0, IdRandomBytes);
  used += IdRandomBytes;
}

// A Message-ID unique in the world: 120 random bits from the kernel (GMime's
// own opens the random device for every message) in base 32, at Domain.
std::string MessageId(const std::string& Domain) {
  unsigned char random[IdRandomBytes] = {};
  RandomIdBytes(random);
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string id;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char b : random) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 5) {
      count -= 5;
      id += digits[(bits >> count) & 31];
    }
  }
  return id + "@" + Domain;
}

// A MIME part holding Bytes, in the transfer encoding given.
TRef<GMimePart> MakePart(const char* Type, const char* SubType, const std::string& Bytes,
                         GMimeContentEncoding Encoding) {
  TRef<GMimePart> part(g_mime_part_new_with_type(Type, SubType));
  TRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(Bytes.data(), Bytes.size()));
  TRef<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), content.get());
  g_mime_part_set_content_encoding(part.get(), Encoding);
  return part;
}

}  // namespace

std::vector<std::string> RecipientAddresses(const std::string& Recipients) {
  std::vector<std::string> out;
  if (Blank(Recipients)) return out;
  TRef<InternetAddressList> list = ParseAddresses(Recipients);
  if (!list) throw rtl::Exception("Ugyldig modtageradresse: " + Recipients);
  CollectAddresses(list.get(), out, 0);
  return out;
}

std::string BuildMessage(const TMailMessage& Message, TLineEnd LineEnd) {
  InitGMime();
  // The recipients read once: checked here, and the To header's list.
  TRef<InternetAddressList> to;
  {
    std::vector<std::string> recipients;
    if (!Blank(Message.Recipients)) {
      to = ParseAddresses(Message.Recipients);
      if (!to) throw rtl::Exception("Ugyldig modtageradresse: " + Message.Recipients);
      CollectAddresses(to.get(), recipients, 0);
    }
    if (recipients.empty()) throw rtl::Exception("Ingen modtager af e-mailen");
  }
  std::vector<std::string> senders;
  if (TRef<InternetAddressList> from = ParseAddresses(Message.FromAddress))
    CollectAddresses(from.get(), senders, 0);
  if (senders.size() != 1) throw rtl::Exception("Ugyldig afsenderadresse: " + Message.FromAddress);

  TRef<GMimeMessage> message(g_mime_message_new(TRUE));
  // Names are encoded in UTF-8, as the subject is (GMime would pick a
  // narrower character set of its own).
  const std::string fromName = OneLine(Message.FromName);
  TRef<InternetAddress> sender(internet_address_mailbox_new(
      fromName.empty() ? nullptr : fromName.c_str(), senders[0].c_str()));
  internet_address_set_charset(sender.get(), "utf-8");
  internet_address_list_add(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_FROM),
                            sender.get());
  for (int i = 0; i < internet_address_list_length(to.get()); ++i)
    internet_address_set_charset(internet_address_list_get_address(to.get(), i), "utf-8");
  internet_address_list_append(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO),
                               to.get());
  g_mime_message_set_subject(message.get(), OneLine(Message.Subject).c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now(LocalTimeZone());
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);
  const std::size_t at = senders[0].rfind('@');
  const std::string domain = at == std::string::npos ? "localhost" : senders[0].substr(at + 1);
  g_mime_message_set_message_id(message.get(), MessageId(domain).c_str());
  if (!Message.Organization.empty())
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "Organization",
                             OneLine(Message.Organization).c_str(), "utf-8");

  TRef<GMimePart> body =
      MakePart("text", "plain", LineFeeds(Message.Body), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(body.get()), "charset", "utf-8");

  if (Message.Attachments.empty()) {
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(body.get()));
  } else {
    TRef<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(body.get()));
    for (const TAttachment& a : Message.Attachments) {
      const std::size_t slash = a.ContentType.find('/');
      const std::string type =
          slash == std::string::npos ? "application" : a.ContentType.substr(0, slash);
      const std::string subType =
          slash == std::string::npos ? "octet-stream" : a.ContentType.substr(slash + 1);
      TRef<GMimePart> part =
          MakePart(type.c_str(), subType.c_str(), a.Bytes, GMIME_CONTENT_ENCODING_BASE64);
      g_mime_part_set_filename(part.get(), OneLine(a.FileName).c_str());
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  }

  TRef<GMimeStream> out(g_mime_stream_mem_new());
  std::unique_ptr<GMimeFormatOptions, decltype(&g_mime_format_options_free)> format(
      g_mime_format_options_new(), &g_mime_format_options_free);
  g_mime_format_options_set_newline_format(format.get(), LineEnd == TLineEnd::CRLF
                                                             ? GMIME_NEWLINE_FORMAT_DOS
                                                             : GMIME_NEWLINE_FORMAT_UNIX);
  if (g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), format.get(), out.get()) < 0)
    throw rtl::Exception("E-mailen kunne ikke dannes");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace mail
