#include "platform/mail/mail_message.h"

#include <gmime/gmime.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mail/mail_message_ways.h"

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

// The part before "@" of a Message-ID unique in the world: 120 random bits
// from the kernel (GMime's own opens the random device for every message)
// in base 32.
std::string RandomIdPart() {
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
  return id;
}

// The date of a stamp in the process's time zone; unreferenced by the
// caller.
GDateTime* LocalDate(std::int64_t UnixTime) {
  GDateTime* utc = g_date_time_new_from_unix_utc(UnixTime);
  GDateTime* local = g_date_time_to_timezone(utc, LocalTimeZone());
  g_date_time_unref(utc);
  return local;
}

// The one sender address of a From text. Raises rtl::Exception when the
// text holds no address or more than one.
std::string SenderAddress(const std::string& FromAddress) {
  std::vector<std::string> senders;
  if (TRef<InternetAddressList> from = ParseAddresses(FromAddress))
    CollectAddresses(from.get(), senders, 0);
  if (senders.size() != 1) throw rtl::Exception("Ugyldig afsenderadresse: " + FromAddress);
  return senders[0];
}

// The domain of the Message-IDs of a sender.
std::string IdDomain(const std::string& Sender) {
  const std::size_t at = Sender.rfind('@');
  return at == std::string::npos ? "localhost" : Sender.substr(at + 1);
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

std::string BuildMessageWithGMime(const TMailMessage& Message, TLineEnd LineEnd,
                                  const TMessageStamp& Stamp) {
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
  const std::string senderAddress = SenderAddress(Message.FromAddress);

  TRef<GMimeMessage> message(g_mime_message_new(TRUE));
  // Names are encoded in UTF-8, as the subject is (GMime would pick a
  // narrower character set of its own).
  const std::string fromName = OneLine(Message.FromName);
  TRef<InternetAddress> sender(internet_address_mailbox_new(
      fromName.empty() ? nullptr : fromName.c_str(), senderAddress.c_str()));
  internet_address_set_charset(sender.get(), "utf-8");
  internet_address_list_add(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_FROM),
                            sender.get());
  for (int i = 0; i < internet_address_list_length(to.get()); ++i)
    internet_address_set_charset(internet_address_list_get_address(to.get(), i), "utf-8");
  internet_address_list_append(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO),
                               to.get());
  g_mime_message_set_subject(message.get(), OneLine(Message.Subject).c_str(), "utf-8");
  GDateTime* date = LocalDate(Stamp.UnixTime);
  g_mime_message_set_date(message.get(), date);
  g_date_time_unref(date);
  g_mime_message_set_message_id(message.get(),
                                (Stamp.IdPart + "@" + IdDomain(senderAddress)).c_str());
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

namespace {

// The longest header line, without its line end, that GMime writes
// unfolded.
constexpr std::size_t LongestUnfoldedLine = 78;

// A character of a plain address's local part or domain label.
bool PlainAddressCharacter(char C, bool Local) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' ||
         (Local && (C == '_' || C == '+'));
}

// A part of an address made of words of plain characters, each word
// between single dots.
bool PlainDotWords(const char* Begin, const char* End, bool Local) {
  if (Begin == End || *Begin == '.' || End[-1] == '.') return false;
  for (const char* p = Begin; p < End; ++p)
    if (*p == '.' ? p[1] == '.' : !PlainAddressCharacter(*p, Local)) return false;
  return true;
}

// The To header's text of a recipient list of plain addresses only (split
// at "," and ";", blanks around each trimmed, empty items dropped), its
// addresses as GMime writes them: between ", ". False for any other list.
bool PlainRecipients(const std::string& Recipients, std::string& To) {
  To.clear();
  const char* p = Recipients.data();
  const char* const end = p + Recipients.size();
  for (;;) {
    const char* itemEnd = std::find_if(p, end, [](char c) { return c == ',' || c == ';'; });
    const char* first = p;
    const char* last = itemEnd;
    while (first < last && (*first == ' ' || *first == '\t'))
      ++first;
    while (last > first && (last[-1] == ' ' || last[-1] == '\t'))
      --last;
    if (first < last) {
      const char* at = std::find(first, last, '@');
      if (at == last || !PlainDotWords(first, at, true) || !PlainDotWords(at + 1, last, false))
        return false;
      if (!To.empty()) To += ", ";
      To.append(first, last);
    }
    if (itemEnd == end) break;
    p = itemEnd + 1;
  }
  return !To.empty();
}

// A header with its continuation lines, line ends included, as it stands
// in the header block of Bytes; empty when not there.
std::string HeaderLines(const std::string& Bytes, const std::string& Name) {
  const std::string head = Name + ":";
  std::size_t line = 0;
  while (line < Bytes.size() && Bytes[line] != '\r' && Bytes[line] != '\n') {
    std::size_t next = Bytes.find('\n', line);
    next = next == std::string::npos ? Bytes.size() : next + 1;
    if (Bytes.compare(line, head.size(), head) == 0) {
      std::size_t end = next;
      while (end < Bytes.size() && (Bytes[end] == ' ' || Bytes[end] == '\t')) {
        const std::size_t lineEnd = Bytes.find('\n', end);
        end = lineEnd == std::string::npos ? Bytes.size() : lineEnd + 1;
      }
      return Bytes.substr(line, end - line);
    }
    line = next;
  }
  return {};
}

// The From and Subject header lines of a sender, name and subject as GMime
// writes them, and the domain of the sender's Message-IDs.
struct TSenderHeaders {
  std::string FromName, FromAddress, Subject;
  TLineEnd LineEnd = TLineEnd::LF;
  std::string FromLines, SubjectLines, Domain;
};

// The header lines of the sender, name and subject of Message, built by
// GMime at their first use on this thread and kept for a few of them (a run
// of mails mostly shares one sender and subject). Raises what BuildMessage
// raises for a sender that is not one address.
const TSenderHeaders& SenderHeaders(const TMailMessage& Message, TLineEnd LineEnd) {
  constexpr std::size_t Kept = 8;
  thread_local std::vector<TSenderHeaders> kept;
  for (const TSenderHeaders& h : kept)
    if (h.LineEnd == LineEnd && h.Subject == Message.Subject && h.FromName == Message.FromName &&
        h.FromAddress == Message.FromAddress)
      return h;
  TSenderHeaders h;
  h.FromName = Message.FromName;
  h.FromAddress = Message.FromAddress;
  h.Subject = Message.Subject;
  h.LineEnd = LineEnd;
  TMailMessage probe;
  probe.FromName = Message.FromName;
  probe.FromAddress = Message.FromAddress;
  probe.Subject = Message.Subject;
  probe.Recipients = "probe@example.invalid";
  const std::string bytes = BuildMessageWithGMime(probe, LineEnd, {0, "PROBE"});
  h.FromLines = HeaderLines(bytes, "From");
  h.SubjectLines = HeaderLines(bytes, "Subject");
  h.Domain = IdDomain(SenderAddress(Message.FromAddress));
  if (kept.size() == Kept) kept.erase(kept.begin());
  kept.push_back(std::move(h));
  return kept.back();
}

// The Date header's text of a time as GMime writes it; the last one kept.
const std::string& DateText(std::int64_t UnixTime) {
  thread_local std::int64_t time = 0;
  thread_local std::string text;
  if (text.empty() || time != UnixTime) {
    GDateTime* date = LocalDate(UnixTime);
    char* formatted = g_mime_utils_header_format_date(date);
    g_date_time_unref(date);
    text = formatted != nullptr ? formatted : "";
    g_free(formatted);
    time = UnixTime;
  }
  return text;
}

// Appends Text quoted-printable by GMime's encoder, its line feeds ended as
// LineEnd says.
void AppendQuotedPrintable(const std::string& Text, TLineEnd LineEnd, std::string& Out) {
  GMimeEncoding encoder;
  g_mime_encoding_init_encode(&encoder, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  std::string encoded(g_mime_encoding_outlen(&encoder, Text.size()), '\0');
  std::size_t n = g_mime_encoding_step(&encoder, Text.data(), Text.size(), encoded.data());
  n += g_mime_encoding_flush(&encoder, nullptr, 0, encoded.data() + n);
  encoded.resize(n);
  if (!encoded.empty() && encoded.back() != '\n') encoded += '\n';
  if (LineEnd == TLineEnd::LF) {
    Out += encoded;
    return;
  }
  for (char c : encoded) {
    if (c == '\n') Out += '\r';
    Out += c;
  }
}

}  // namespace

std::optional<std::string> BuildPlainTextMessage(const TMailMessage& Message, TLineEnd LineEnd,
                                                 const TMessageStamp& Stamp) {
  if (!Message.Attachments.empty() || !Message.Organization.empty()) return std::nullopt;
  std::string to;
  if (!PlainRecipients(Message.Recipients, to) ||
      to.size() + std::strlen("To: ") > LongestUnfoldedLine)
    return std::nullopt;
  InitGMime();
  const TSenderHeaders& sender = SenderHeaders(Message, LineEnd);
  const std::string id = "<" + Stamp.IdPart + "@" + sender.Domain + ">";
  if (id.size() + std::strlen("Message-Id: ") > LongestUnfoldedLine) return std::nullopt;
  const char* const newLine = LineEnd == TLineEnd::CRLF ? "\r\n" : "\n";
  const std::string body = LineFeeds(Message.Body);
  std::string out;
  out.reserve(600 + body.size() * 11 / 10);
  out.append("Date: ").append(DateText(Stamp.UnixTime)).append(newLine);
  out += sender.FromLines;
  out += sender.SubjectLines;
  out.append("To: ").append(to).append(newLine);
  out.append("Message-Id: ").append(id).append(newLine);
  out.append("MIME-Version: 1.0").append(newLine);
  out.append("Content-Type: text/plain; charset=utf-8").append(newLine);
  out.append("Content-Transfer-Encoding: quoted-printable").append(newLine);
  out.append(newLine);
  AppendQuotedPrintable(body, LineEnd, out);
  return out;
}

std::string BuildMessage(const TMailMessage& Message, TLineEnd LineEnd) {
  InitGMime();
  const TMessageStamp stamp{static_cast<std::int64_t>(std::time(nullptr)), RandomIdPart()};
  if (std::optional<std::string> plain = BuildPlainTextMessage(Message, LineEnd, stamp))
    return std::move(*plain);
  return BuildMessageWithGMime(Message, LineEnd, stamp);
}

}  // namespace mail
