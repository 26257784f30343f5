// The names of the remote protocol's request codes and of the engine's error
// codes, as trace and log records show them.
#include "engine/storage/remote_codes.h"

#include <algorithm>
#include <iterator>

#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// One row of a lookup table. Both tables below hold these rows in ascending code order, which
// FindName's binary search relies on.
struct TCodeName {
  std::uint16_t Code;
  // Views a string literal, which lives as long as the program, so a name handed out by the
  // translators stays valid without a copy.
  std::string_view Name;
};

// Each entry of MORVAT_REQUEST_CODES becomes one row, with # turning its word into text: an entry
// (1, PING) gives {1, "REQUEST_PING"}. The rows keep the order of that list, so a new entry has to
// go in at its place by number. The braces also refuse, at compile time, a constant code that does
// not fit 16 bits.
constexpr TCodeName RequestNames[] = {
#define MORVAT_REQUEST_NAME(Code, Word) {Code, "REQUEST_" #Word},
    MORVAT_REQUEST_CODES(MORVAT_REQUEST_NAME)
#undef MORVAT_REQUEST_NAME
};

// The error codes that have a constant name, in code order. Codes 11299 to
// 11307 (procedures and scheduled events) and 11315 have none.
constexpr TCodeName ErrorNames[] = {
    {0, "MORVAT_NONE"},
    {8705, "MORVAT_BOF"},
    {8706, "MORVAT_EOF"},
    {8708, "MORVAT_KEYORRECDELETED"},
    {8709, "MORVAT_NOCURRREC"},
    {8710, "MORVAT_RECNOTFOUND"},
    {8711, "MORVAT_ENDOFBLOB"},
    {8961, "MORVAT_HEADERCORRUPT"},
    {8962, "MORVAT_FILECORRUPT"},
    {8963, "MORVAT_MEMOCORRUPT"},
    {8965, "MORVAT_INDEXCORRUPT"},
    {9217, "MORVAT_READERR"},
    {9218, "MORVAT_WRITEERR"},
    {9477, "MORVAT_RECTOOBIG"},
    {9479, "MORVAT_TABLEFULL"},
    {9480, "MORVAT_DATABASEFULL"},
    {9482, "MORVAT_INTERNALLIMIT"},
    {9487, "MORVAT_INDEXLIMIT"},
    {9492, "MORVAT_FLDLIMIT"},
    {9494, "MORVAT_OPENBLOBLIMIT"},
    {9498, "MORVAT_BLOBLIMIT"},
    {9729, "MORVAT_KEYVIOL"},
    {9730, "MORVAT_MINVALERR"},
    {9731, "MORVAT_MAXVALERR"},
    {9732, "MORVAT_REQDERR"},
    {9985, "MORVAT_OUTOFRANGE"},
    {9993, "MORVAT_PRIMARYKEYREDEFINE"},
    {9998, "MORVAT_INVALIDBLOBOFFSET"},
    {10000, "MORVAT_INVALIDFLDTYPE"},
    {10006, "MORVAT_INVALIDVCHKSTRUCT"},
    {10010, "MORVAT_INDEXNAMEREQUIRED"},
    {10015, "MORVAT_INVALIDPASSWORD"},
    {10022, "MORVAT_INVALIDINDEXNAME"},
    {10023, "MORVAT_INVALIDIDXDESC"},
    {10026, "MORVAT_INVALIDKEY"},
    {10027, "MORVAT_INDEXEXISTS"},
    {10029, "MORVAT_INVALIDBLOBLEN"},
    {10030, "MORVAT_INVALIDBLOBHANDLE"},
    {10031, "MORVAT_TABLEOPEN"},
    {10038, "MORVAT_INVALIDFIELDNAME"},
    {10050, "MORVAT_NOSUCHFILTER"},
    {10051, "MORVAT_INVALIDFILTER"},
    {10221, "MORVAT_LOCKREADLOCK"},
    {10222, "MORVAT_LOCKREADUNLOCK"},
    {10223, "MORVAT_LOCKWRITELOCK"},
    {10224, "MORVAT_LOCKWRITEUNLOCK"},
    {10225, "MORVAT_READLOCK"},
    {10226, "MORVAT_READUNLOCK"},
    {10227, "MORVAT_WRITELOCK"},
    {10228, "MORVAT_WRITEUNLOCK"},
    {10229, "MORVAT_TRANSLOCK"},
    {10230, "MORVAT_TRANSUNLOCK"},
    {10241, "MORVAT_LOCKED"},
    {10242, "MORVAT_UNLOCKFAILED"},
    {10253, "MORVAT_NEEDEXCLACCESS"},
    {10258, "MORVAT_RECLOCKFAILED"},
    {10498, "MORVAT_NOTSUFFTABLERIGHTS"},
    {10753, "MORVAT_NOTABLOB"},
    {11010, "MORVAT_OSENOENT"},
    {11012, "MORVAT_OSEMFILE"},
    {11013, "MORVAT_OSEACCES"},
    {11014, "MORVAT_OSEBADF"},
    {11016, "MORVAT_OSENOMEM"},
    {11023, "MORVAT_OSENODEV"},
    {11025, "MORVAT_OSENOTSAM"},
    {11047, "MORVAT_OSUNKNOWN"},
    {11276, "MORVAT_REMOTECOMMLOST"},
    {11277, "MORVAT_REMOTEENCRYPTREQ"},
    {11279, "MORVAT_REMOTEUNKNOWN"},
    {11280, "MORVAT_REMOTECONNECT"},
    {11281, "MORVAT_REMOTENOLOGIN"},
    {11282, "MORVAT_REMOTEMAXCONNECT"},
    {11283, "MORVAT_REMOTEADDRESSBLOCK"},
    {11284, "MORVAT_REMOTECALLBACK"},
    {11285, "MORVAT_REMOTECALLBACKERR"},
    {11286, "MORVAT_REMOTEVERSION"},
    {11287, "MORVAT_REMOTEINVLOGIN"},
    {11288, "MORVAT_REMOTENOTAUTH"},
    {11289, "MORVAT_REMOTENOTADMIN"},
    {11290, "MORVAT_REMOTEINVUSER"},
    {11291, "MORVAT_REMOTENOUSER"},
    {11292, "MORVAT_REMOTEDUPUSER"},
    {11293, "MORVAT_REMOTEINVDB"},
    {11294, "MORVAT_REMOTENODB"},
    {11295, "MORVAT_REMOTEDUPDB"},
    {11296, "MORVAT_REMOTEINVDBUSER"},
    {11297, "MORVAT_REMOTENODBUSER"},
    {11298, "MORVAT_REMOTEDUPDBUSER"},
    {11308, "MORVAT_REMOTEINVREQUEST"},
    {11309, "MORVAT_IMPORTERROR"},
    {11310, "MORVAT_EXPORTERROR"},
    {11312, "MORVAT_LOADSTREAMERROR"},
    {11313, "MORVAT_SAVESTREAMERROR"},
    {11314, "MORVAT_TRIGGERERROR"},
    {11949, "MORVAT_SQLPARSE"},
    {11950, "MORVAT_SQLEXEC"},
    {12035, "MORVAT_OLDVERSION"},
    {12036, "MORVAT_BADSIGNATURE"},
    {12292, "MORVAT_SEARCHCOLREQD"},
    {13060, "MORVAT_TABLEEXISTS"},
    {15001, "MORVAT_COMPRESS"},
    {15002, "MORVAT_UNCOMPRESS"},
    {15878, "MORVAT_CANNOTLOADLDDRV"},
};

// Compares each row with the one before it. N is deduced from the array, so the check follows the
// table's size by itself, and a table of one row passes.
template <std::size_t N>
constexpr bool InCodeOrder(const TCodeName (&Table)[N]) {
  for (std::size_t i = 1; i < N; ++i)
    if (Table[i - 1].Code >= Table[i].Code) return false;
  return true;
}
// A row put in the wrong place or entered twice stops the build here, instead of making some
// lookups miss at run time.
static_assert(InCodeOrder(RequestNames) && InCodeOrder(ErrorNames));

// Finds the name of a code by binary search, or gives an empty view when the table has no row for
// it. Code 0 has a row in the error table, so callers tell an unnamed code by the empty name and
// not by the number.
template <std::size_t N>
std::string_view FindName(const TCodeName (&Table)[N], std::uint16_t Code) {
  // Gives the first row whose code is not below the one sought. For error 8707, which has no row,
  // that is the row of 8708.
  const auto found = std::lower_bound(std::begin(Table), std::end(Table), Code,
                                      [](const TCodeName& Row, std::uint16_t Value) {
                                        return Row.Code < Value;
                                      });
  // The end test must come first: for a code above the last row, such as error 20000, found points
  // past the table and must not be read. The second test turns away a neighbour, as 8708 is for
  // 8707.
  return found != std::end(Table) && found->Code == Code ? found->Name : std::string_view();
}

}  // namespace

// Takes any 16-bit value, so a code read from a message can be passed in unchecked; one without a
// row gives an empty name.
std::string_view TMORVATEngineManager::TranslateRequestConstant(std::uint16_t RequestCode) {
  return FindName(RequestNames, RequestCode);
}

// Searches the error table in the same way; a code listed above as having no constant name, such
// as 11299, gives an empty name too.
std::string_view TMORVATEngineManager::TranslateErrorConstant(std::uint16_t ErrorCode) {
  return FindName(ErrorNames, ErrorCode);
}

}  // namespace morvat
