/*
 * Turns exceptions into Danish texts for the user and keeps the original wording in a log file. An
 * engine error is translated by its code; a framework or conversion message is matched against a
 * table of English patterns, and its values are moved into the Danish sentence. UserErrorText is
 * the entry that also logs, whereas DanishErrorText only translates. InstallUserMessages connects
 * the former to the user interface. The log's folder is shared state under a mutex, and nothing is
 * logged until SetProgramLogFolder has been given a folder.
 */
#include "app/user_messages.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "platform/dataset/errors.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode_text.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_text.h"

namespace tolva {

namespace user_messages {

// Where a message tells the user to read the rest.
constexpr std::u16string_view SeeLog =
    u" Den nøjagtige fejl er skrevet i programmets log (tolva.log).";

// Names and messages from the engine and the framework are ANSI bytes and are widened here before
// they are joined to the Danish text.
std::u16string Ansi(std::string_view Text) {
  return rtl::AnsiToWide(Text);
}

// The name of a table or file as the user knows it: its last part, without
// the engine's extension of a table's data file.
std::u16string ObjectName(const std::string& Name) {
  std::u16string name = Ansi(Name);
  // Both separators count, so "data\kunder/Hellig" gives "Hellig". A name without a separator is
  // kept whole.
  const std::size_t slash = name.find_last_of(u"/\\");
  if (slash != std::u16string::npos) name.erase(0, slash + 1);
  return name;
}

std::u16string Quoted(const std::u16string& Name) {
  return u"\"" + Name + u"\"";
}

// ---- The engine's errors

std::u16string EngineText(const morvat::EMORVATEngineError& E) {
  using namespace morvat;
  const std::u16string table = ObjectName(E.ErrorTableName());
  const std::u16string field = Ansi(E.ErrorFieldName());
  // Carries its own leading blank and is empty when the error names no table, so the sentences
  // read correctly both ways: "Tabellen "Hellig" findes allerede." or "Tabellen findes allerede."
  const std::u16string inTable = table.empty() ? u"" : u" " + Quoted(table);
  const TMORVATErrorCode code = E.ErrorCode();
  // Single codes are handled before the ranges further down, so a code with its own case keeps
  // that text even if it also lies within a range.
  switch (code) {
    case ErrRecordChanged:
      return u"Posten er ændret af en anden, siden den blev vist. Tryk på Genlæs og ret den "
             u"igen.";
    case ErrNoCurrentRecord:
    case ErrRecordNotFound:
    case ErrBeginningOfTable:
    case ErrEndOfTable:
      return u"Posten findes ikke længere i tabellen" + inTable + u". Tryk på Genlæs.";
    case ErrDuplicateKey:
      return u"Der findes allerede en post med samme nøgle (for eksempel samme nummer) i "
             u"tabellen" +
             inTable + u". Ret værdien, eller fortryd posten.";
    case ErrValueRequired:
      return u"Feltet " + Quoted(field) + u" skal udfyldes.";
    case ErrBelowMinimum:
    case ErrAboveMaximum:
      return u"Værdien i feltet " + Quoted(field) + u" er uden for det tilladte område.";
    case ErrFileNotFound:
      return u"Filen" + inTable + u" findes ikke. Kontroller filnavnet og mappen under Tilpasning.";
    case ErrAccessDenied:
    case ErrDeviceAccessDenied:
      return u"Filen" + inTable +
             u" kan ikke bruges: den er i brug af et andet program, eller der mangler "
             u"rettigheder til mappen. Luk det andet program, og prøv igen.";
    case ErrTooManyFilesOpen:
      return u"Der er for mange åbne filer. Luk andre programmer, og prøv igen.";
    case ErrOutOfMemory:
      return u"Der er ikke hukommelse nok. Luk andre programmer, og prøv igen.";
    case ErrFileMoved:
      return u"Filen" + inTable +
             u" kan ikke flyttes til en anden disk. Vælg en mappe på samme disk.";
    // DanishSystemError gives a fragment without capital or full stop, which is why it can stand
    // in the middle of this sentence.
    case ErrUnknownOSError:
      return u"Filen" + inTable + u" kan ikke bruges: " + DanishSystemError(E.OSErrorCode()) +
             u". Kontroller disken og mappen, og prøv igen.";
    case ErrReadingFile:
    case ErrWritingFile:
      return u"Der kunne ikke " +
             std::u16string(code == ErrReadingFile ? u"læses fra" : u"skrives til") + u" filen" +
             inTable +
             u". Kontroller at disken ikke er fuld, og at der er rettigheder til programmets "
             u"mappe.";
    case ErrSQLParse:
      return u"SQL-sætningen kan ikke læses (linje " + Ansi(std::to_string(E.ErrorLine())) +
             u", kolonne " + Ansi(std::to_string(E.ErrorColumn())) +
             u"). Ret sætningen under SQL setup." + std::u16string(SeeLog);
    case ErrSQLExecution:
      return u"SQL-sætningen kunne ikke udføres. Kontroller tabel- og feltnavne under SQL "
             u"setup." +
             std::u16string(SeeLog);
    case ErrTableExists:
      return u"Tabellen" + inTable + u" findes allerede.";
    case ErrPasswordRequired:
    case ErrInvalidPassword:
      return u"Tabellen" + inTable + u" er beskyttet med en adgangskode.";
    default:
      break;
  }
  // This and the next two tests rely on the numeric order of the error codes. A code added between
  // two bounds gets the group's text without any change here, so its number must be chosen with
  // that in mind.
  if (code >= ErrHeaderCorrupt && code <= ErrIndexPagesCorrupt)
    return u"Tabellen" + inTable +
           u" er beskadiget. Indlæs den seneste sikkerhedskopi (Sikkerhedskopiering, Indlæs "
           u"sikkerhedskopi).";
  if (code >= ErrLockFileReadLock && code <= ErrRecordLock)
    return u"Tabellen" + inTable +
           u" er i brug af et andet program eller en anden bruger. Vent lidt, og prøv igen.";
  if (code >= ErrMaxRecordSize && code <= ErrBlobLimits)
    return u"Tabellen" + inTable + u" kan ikke rumme mere." + std::u16string(SeeLog);
  if (code == ErrTableVersion || code == ErrInvalidTableFile)
    return u"Filen" + inTable + u" er ikke en tabel, som programmet kan læse.";
  // A code with no text of its own is shown by number, so that the user can report it, and the
  // text points to the log for the details.
  return u"Databasen meldte fejl nr. " + Ansi(std::to_string(code)) +
         (table.empty() ? u"" : u" ved tabellen " + Quoted(table)) +
         u". Prøv igen; fortsætter fejlen, så indlæs den seneste sikkerhedskopi." +
         std::u16string(SeeLog);
}

// ---- The framework's and the conversions' errors

// An English text with "%s" for the names and values, and its Danish text
// with the same "%s" in the same order.
struct TTranslation {
  // Both are views and own nothing, so the texts they refer to must live as long as the table,
  // which is never destroyed before the program ends.
  std::string_view English;
  std::u16string_view Danish;
};

// The names and values of Text when it has the form of Format (a component's
// name and ": " may stand before it).
std::optional<std::vector<std::string>> Match(std::string_view Format, std::string_view Text) {
  // Format is cut at each "%s" into the fixed pieces around the values: "'%s' is not a valid date"
  // gives "'" and "' is not a valid date". There is one piece more than there are values.
  std::vector<std::string_view> literals;
  std::size_t from = 0;
  for (std::size_t at = Format.find("%s"); at != std::string_view::npos;
       at = Format.find("%s", from)) {
    literals.push_back(Format.substr(from, at - from));
    from = at + 2;
  }
  literals.push_back(Format.substr(from));
  // The first piece must start the text and the last must end it; those between are taken at their
  // first occurrence after the previous one. "'31.02.2025' is not a valid date" thus yields
  // 31.02.2025. An empty result list is still a match, which differs from nullopt.
  const auto tryAt = [&](std::string_view Rest) -> std::optional<std::vector<std::string>> {
    if (!Rest.starts_with(literals.front())) return std::nullopt;
    std::size_t position = literals.front().size();
    std::vector<std::string> values;
    for (std::size_t n = 1; n < literals.size(); ++n) {
      const std::string_view literal = literals[n];
      std::size_t found;
      if (n + 1 == literals.size()) {
        // The last piece is anchored at the end, so the last value may itself contain that piece.
        // The size test refuses a text so short that the piece would overlap what is already
        // matched; ends_with comes first, so the subtraction cannot wrap below zero.
        if (!Rest.ends_with(literal) || Rest.size() - literal.size() < position)
          return std::nullopt;
        found = Rest.size() - literal.size();
      } else {
        found = Rest.find(literal, position);
        // An empty piece here means two "%s" side by side, with nothing to tell where one value
        // ends and the next begins.
        if (literal.empty() || found == std::string_view::npos) return std::nullopt;
      }
      values.emplace_back(Rest.substr(position, found - position));
      position = found + literal.size();
    }
    // Without a "%s" the loop never runs, and only the start has been compared. The lengths must
    // agree too, or a longer message with the same beginning would match.
    if (literals.size() == 1 && Rest.size() != position) return std::nullopt;
    return values;
  };
  // The whole text is tried before a prefix is cut off, so a ": " inside a value does no harm when
  // the message matches as it is.
  if (auto values = tryAt(Text)) return values;
  const std::size_t colon = Text.find(": ");
  // Only a single word before the first ": " passes for a component's name. A blank in it means
  // that the colon belongs to the sentence.
  if (colon != std::string_view::npos && colon > 0 &&
      Text.substr(0, colon).find(' ') == std::string_view::npos)
    return tryAt(Text.substr(colon + 2));
  return std::nullopt;
}

std::u16string Fill(std::u16string_view Danish, const std::vector<std::string>& Values) {
  std::u16string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < Danish.size(); ++i) {
    if (Danish[i] == u'%' && i + 1 < Danish.size() && Danish[i + 1] == u's') {
      // Values are taken in order, and a "%s" without a value becomes nothing. An inserted value
      // is not scanned again, so a "%s" typed by the user stays as text.
      if (next < Values.size()) out += Ansi(Values[next++]);
      ++i;
      continue;
    }
    out += Danish[i];
  }
  return out;
}

// The amount and date forms that a refused value is to be typed in.
constexpr std::u16string_view AmountHint = u" Skriv et beløb som 1.234,50 eller -75,00.";
// Starts with a blank, like the amount hint, because it is appended after the full stop of a
// finished sentence.
constexpr std::u16string_view DateHint = u" Skriv datoen som dd.mm.åååå, for eksempel 05.03.2025.";

// Built at the first call and then shared. A new entry needs its "%s" in the same order in both
// languages, since values are passed by position. "is not a valid date" cannot catch "is not a
// valid date and time", because a pattern has to match up to the end of the message.
const std::vector<TTranslation>& Translations() {
  namespace m = dataset::messages;
  static const std::vector<TTranslation> table = {
      {m::NotEditing,
       u"Posten er ikke åben for rettelser. Tryk på Rette (eller + for en ny post) først."},
      {m::DataSetClosed, u"Tabellen er ikke åben. Start programmet igen."},
      {m::DataSetEmpty, u"Der er ingen poster at udføre handlingen på."},
      {m::DataSetReadOnly, u"Posterne her kan ikke rettes."},
      {m::FieldReadOnly, u"Feltet \"%s\" kan ikke rettes."},
      {m::FieldRequired, u"Feltet \"%s\" skal udfyldes."},
      {m::FieldRange, u"%s er uden for det tilladte område i feltet \"%s\" (fra %s til %s)."},
      {m::NotAnInteger, u"\"%s\" er ikke et helt tal i feltet \"%s\". Skriv kun cifre."},
      {m::NotAFloat, u"\"%s\" er ikke et gyldigt tal i feltet \"%s\"."},
      {m::NotABoolean, u"\"%s\" er hverken Ja eller Nej i feltet \"%s\"."},
      {m::NotADate, u"\"%s\" er ikke en gyldig dato i feltet \"%s\"."},
      {m::NotATime,
       u"\"%s\" er ikke et gyldigt klokkeslæt i feltet \"%s\". Skriv det som tt:mm:ss."},
      {m::NotADateTime, u"\"%s\" er ikke en gyldig dato og tid i feltet \"%s\"."},
      {m::FieldNotFound, u"Feltet \"%s\" findes ikke."},
      {m::RecordNotFound, u"Posten blev ikke fundet."},
      {m::ParameterNotFound, u"Parameteren \"%s\" findes ikke i SQL-sætningen."},
      {"'%s' is not a valid floating point value", u"\"%s\" er ikke et gyldigt tal."},
      {"'%s' is not a valid integer value", u"\"%s\" er ikke et helt tal."},
      {"'%s' is not a valid date", u"\"%s\" er ikke en gyldig dato."},
      {"'%s' is not a valid time", u"\"%s\" er ikke et gyldigt klokkeslæt."},
      {"'%s' is not a valid date and time", u"\"%s\" er ikke en gyldig dato og tid."},
      {"'%s' is not a valid timestamp", u"\"%s\" er ikke en gyldig dato og tid."},
      {"'%s' is not a valid boolean value", u"\"%s\" er hverken Ja eller Nej."},
  };
  return table;
}

// The first matching entry decides. Nullopt means that the message is unknown here, and the caller
// then shows it as it stands.
std::optional<std::u16string> FrameworkText(const std::string& Message) {
  for (const TTranslation& entry : Translations()) {
    const std::optional<std::vector<std::string>> values = Match(entry.English, Message);
    if (!values) continue;
    std::u16string text = Fill(entry.Danish, *values);
    // The pattern is compared, not the message, so the hint does not depend on the values. "'12x'
    // is not a valid floating point value" becomes ""12x" er ikke et gyldigt tal. Skriv et beløb
    // som 1.234,50 eller -75,00."
    if (entry.English == dataset::messages::NotAFloat ||
        entry.English == std::string_view("'%s' is not a valid floating point value"))
      text += AmountHint;
    if (entry.English == dataset::messages::NotADate ||
        entry.English == std::string_view("'%s' is not a valid date"))
      text += DateHint;
    return text;
  }
  return std::nullopt;
}

// ---- The log

struct TLog {
  std::mutex Lock;  // guards Folder and the file's writing
  std::u16string Folder;
};

// One log for the whole process, made at first use. Its mutex is not recursive, so code that holds
// the lock must not call another function here that takes it, such as ProgramLogPath.
TLog& Log() {
  static TLog log;
  return log;
}

// One MiB, 1,048,576 bytes.
constexpr qint64 MaxLogSize = 1024 * 1024;

}  // namespace user_messages

using namespace user_messages;

// Returns a lower-case fragment without a full stop, for use inside a sentence. An error without a
// text here is given by its number.
std::u16string DanishSystemError(int Error) {
  switch (Error) {
    case 0:
      return u"ukendt fejl";
    case ENOENT:
      return u"filen eller mappen findes ikke";
    case ENOTDIR:
      return u"en del af stien er ikke en mappe";
    case EISDIR:
      return u"navnet er en mappe, ikke en fil";
    case EACCES:
    case EPERM:
      return u"der mangler rettigheder";
    case EEXIST:
      return u"filen findes allerede";
    case ENOSPC:
      return u"disken er fuld";
    case EROFS:
      return u"disken er skrivebeskyttet";
    case EBUSY:
    // On Linux EAGAIN has the same value as EWOULDBLOCK, so a separate case for it would not
    // compile there.
    case EWOULDBLOCK:
      return u"filen er i brug";
    case ENAMETOOLONG:
      return u"navnet er for langt";
    case EMFILE:
    case ENFILE:
      return u"der er for mange åbne filer";
    case ENOMEM:
      return u"der er ikke hukommelse nok";
    case EIO:
      return u"disken kunne ikke læses eller skrives";
    default:
      return u"systemfejl nr. " + Ansi(std::to_string(Error));
  }
}

std::u16string DanishErrorText(const std::exception& Error) {
  // Tested before rtl::Exception, so that an engine error is translated by its code even if its
  // class also derives from that one.
  if (const auto* engine = dynamic_cast<const morvat::EMORVATEngineError*>(&Error))
    return EngineText(*engine);
  if (const auto* own = dynamic_cast<const rtl::Exception*>(&Error)) {
    if (std::optional<std::u16string> text = FrameworkText(own->Message())) return *text;
    // The program's own messages are Danish.
    return Ansi(own->Message());
  }
  if (dynamic_cast<const std::bad_alloc*>(&Error) != nullptr)
    return u"Der er ikke hukommelse nok. Luk andre programmer, og prøv igen.";
  return u"Der opstod en uventet fejl. Prøv igen." + std::u16string(SeeLog);
}

// Rethrowing is how the object behind the pointer is reached. Null gives an empty text, and
// something thrown that is not a std::exception falls through to the general text.
std::u16string DanishErrorText(std::exception_ptr Error) {
  if (Error == nullptr) return {};
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    return DanishErrorText(E);
  } catch (...) {
  }
  return u"Der opstod en uventet fejl. Prøv igen." + std::u16string(SeeLog);
}

std::u16string UserErrorText(const std::exception& Error) {
  const std::u16string text = DanishErrorText(Error);
  // The wording before translation: the message of an rtl::Exception, or else what(), read in the
  // local 8-bit encoding.
  const std::u16string original = dynamic_cast<const rtl::Exception*>(&Error) != nullptr
                                      ? Ansi(static_cast<const rtl::Exception&>(Error).Message())
                                      : ui::U16(QString::fromLocal8Bit(Error.what()));
  // A message shown unchanged is not logged, as the user has already seen all of it. A translated
  // one is logged in both forms, for example "Fejl: '12x' is not a valid integer value (vist:
  // "12x" er ikke et helt tal.)".
  if (original != text) LogProgramLine(u"Fejl: " + original + u" (vist: " + text + u")");
  return text;
}

std::u16string UserErrorText(std::exception_ptr Error) {
  if (Error == nullptr) return {};
  try {
    std::rethrow_exception(Error);
  } catch (const std::exception& E) {
    return UserErrorText(E);
  } catch (...) {
  }
  // Nothing can be read from such an object, so a fixed line records that it happened. A
  // std::exception has returned above and been logged by the other overload.
  LogProgramLine(u"Fejl: en ukendt undtagelse");
  return DanishErrorText(Error);
}

void InstallUserMessages() {
  // From here on, asking for the text of an exception through this hook also writes the log entry.
  ui::SetExceptionText([](std::exception_ptr Error) { return ui::QStr(UserErrorText(Error)); });
}

void SetProgramLogFolder(const std::u16string& Folder) {
  std::lock_guard guard(Log().Lock);
  Log().Folder = Folder;
  // The later paths are made by plain joining, so the folder is stored with its "/". An empty
  // folder stays empty, which turns logging off.
  if (!Log().Folder.empty() && Log().Folder.back() != u'/') Log().Folder += u'/';
}

std::u16string ProgramLogPath() {
  std::lock_guard guard(Log().Lock);
  return Log().Folder.empty() ? std::u16string() : Log().Folder + u"tolva.log";
}

void LogProgramLine(std::u16string_view Text) {
  // Held through the size check, the renaming and the writing, so that two threads can neither
  // rotate the file at once nor mix their lines. The file is declared later and therefore closes
  // before the lock is released.
  std::lock_guard guard(Log().Lock);
  if (Log().Folder.empty()) return;
  const QString path = ui::QStr(Log().Folder + u"tolva.log");
  // Checked before writing, so the log may pass the limit by one entry. A missing file has size 0
  // and is not rotated.
  if (QFileInfo(path).size() > MaxLogSize) {
    // QFile::rename does not replace an existing file, so the older log has to go first. One
    // earlier log is kept.
    QFile::remove(path + QStringLiteral(".old"));
    QFile::rename(path, path + QStringLiteral(".old"));
  }
  QFile file(path);
  // A log that cannot be opened is passed over in silence, so that the user still gets the error
  // text that led here.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return;
  QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss  "));
  // One entry a line: line breaks inside it become blanks.
  QString text = ui::QStr(Text);
  // A CR LF pair becomes two blanks, as each character is replaced by itself.
  text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
  line += text;
  line += QLatin1Char('\n');
  file.write(line.toUtf8());
}

}  // namespace tolva
