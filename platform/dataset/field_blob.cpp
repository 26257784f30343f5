// The binary fields: bytes of fixed or varying length in the record, and
// BLOBs read and written through the dataset's BLOB streams.

#include <cstring>

#include "platform/dataset/dataset.h"
#include "platform/rtl/streams.h"

namespace dataset {

// ---- TBinaryField

TBinaryField::~TBinaryField() = default;

// Size counts the data bytes alone. At the limit of 65533, the two length bytes that
// TVarBytesField puts in front bring the total to 65535, the largest value of 16 bits.
void TBinaryField::CheckTypeSize(int Value) const {
  if (Value < 0 || Value > 65533) DatabaseError(messages::InvalidFieldSize);
}

Variant TBinaryField::GetAsVariant() const {
  return Variant::ByteArray(AsBytes());
}

void TBinaryField::SetVarValue(const Variant& Value) {
  SetAsBytes(Value.AsBytes());
}

void TBinaryField::GetText(std::u16string& Text, bool) const {
  // Gives a marker instead of the content, for editing as well as for showing, and an empty text
  // for null.
  Text = IsNull() ? std::u16string() : (DataType() == ftBytes ? u"(Bytes)" : u"(VarBytes)");
}

TBytesField::TBytesField(TComponent* AOwner) : TBinaryField(AOwner) {
  SetFieldType(ftBytes);
  SetSizeUnchecked(16);
}
TBytesField::~TBytesField() = default;

// Returns exactly Size() bytes, including any zeros that SetAsBytes added as filling. Null gives
// an empty string, so with a size above 0 the two can be told apart.
std::string TBytesField::AsBytes() const {
  std::string bytes(static_cast<std::size_t>(Size()), '\0');
  if (!GetData(bytes.data())) return std::string();
  return bytes;
}

// The stored value has a fixed length. With a size of 4, two bytes are followed by two zeros, and
// of six bytes the first four are kept. An empty Value stores all zeros, not null; Clear is the
// way to null.
void TBytesField::SetAsBytes(std::string_view Value) {
  std::string bytes(static_cast<std::size_t>(Size()), '\0');
  std::memcpy(bytes.data(), Value.data(), std::min(Value.size(), bytes.size()));
  SetData(bytes.data());
}

TVarBytesField::TVarBytesField(TComponent* AOwner) : TBinaryField(AOwner) {
  SetFieldType(ftVarBytes);
  SetSizeUnchecked(16);
}
TVarBytesField::~TVarBytesField() = default;

// The native form starts with the length in two bytes, low byte first, followed by the data. The
// bytes 2C 01 mean 0x012C, or 300. The casts to unsigned keep a byte above 0x7F from turning
// negative, and the length is held to Size(), so with a size of 16 that example yields 16 bytes.
std::string TVarBytesField::AsBytes() const {
  std::string native(static_cast<std::size_t>(DataSize()), '\0');
  if (!GetData(native.data())) return std::string();
  const std::size_t length =
      std::min<std::size_t>(static_cast<std::uint8_t>(native[0]) |
                                static_cast<std::size_t>(static_cast<std::uint8_t>(native[1])) << 8,
                            static_cast<std::size_t>(Size()));
  return native.substr(2, length);
}

// Writes the form that AsBytes reads: a length of 300 becomes 2C 01. A longer Value is cut to
// Size(), and the bytes behind a shorter one stay zero. An empty Value stores length 0, which is
// not null.
void TVarBytesField::SetAsBytes(std::string_view Value) {
  const std::size_t length = std::min(Value.size(), static_cast<std::size_t>(Size()));
  std::string native(static_cast<std::size_t>(DataSize()), '\0');
  native[0] = static_cast<char>(length & 0xFF);
  native[1] = static_cast<char>(length >> 8);
  std::memcpy(native.data() + 2, Value.data(), length);
  SetData(native.data());
}

// ---- TBlobField

TBlobField::TBlobField(TComponent* AOwner) : TBlobField(AOwner, ftBlob) {}

TBlobField::TBlobField(TComponent* AOwner, TFieldType Type) : TField(AOwner) {
  SetFieldType(Type);
}
TBlobField::~TBlobField() = default;

// Null is checked first, so no stream is opened for it. It gives an empty string, the same as an
// empty BLOB.
std::string TBlobField::AsBytes() const {
  if (IsNull()) return std::string();
  const std::unique_ptr<rtl::TStream> stream =
      DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  std::string bytes(static_cast<std::size_t>(stream->Size()), '\0');
  stream->ReadBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  return bytes;
}

void TBlobField::SetAsBytes(std::string_view Value) {
  // An empty value is stored as null, so the two can't be told apart after writing through here.
  // SetAsString gets the same behaviour, since it ends in this method.
  if (Value.empty()) {
    Clear();
    return;
  }
  std::unique_ptr<rtl::TStream> stream = DataSet()->CreateBlobStream(this, bmWrite);
  stream->WriteBuffer(Value.data(), static_cast<std::int64_t>(Value.size()));
}

std::int64_t TBlobField::BlobSize() const {
  if (IsNull()) return 0;
  // Takes the size from the stream without reading the content. The temporary stream lives until
  // the end of the statement, long enough for Size().
  return DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead)->Size();
}

// Copies the whole source from its start, wherever its position was. An empty source still opens
// the BLOB for writing but copies nothing, and it doesn't go through Clear as SetAsBytes does.
void TBlobField::LoadFromStream(rtl::TStream& Stream) {
  std::unique_ptr<rtl::TStream> blob = DataSet()->CreateBlobStream(this, bmWrite);
  Stream.SetPosition(0);
  if (Stream.Size() > 0) blob->CopyFrom(Stream, Stream.Size());
}

void TBlobField::SaveToStream(rtl::TStream& Stream) const {
  // The BLOB is read into memory in full and written at the target's current position, without
  // rewinding it. Null writes no bytes.
  const std::string bytes = AsBytes();
  Stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

void TBlobField::Clear() {
  SetData(nullptr);
}

std::u16string TBlobField::AsString() const {
  // The dataset converts between bytes and text in both directions, so reading and writing have to
  // go through the matching pair of its methods.
  return DataSet()->MemoBytesToText(const_cast<TBlobField*>(this), AsBytes());
}

void TBlobField::SetAsString(const std::u16string& Value) {
  SetAsBytes(DataSet()->MemoTextToBytes(this, Value));
}

Variant TBlobField::GetAsVariant() const {
  return Variant::FromBytes(AsBytes());
}

void TBlobField::SetVarValue(const Variant& Value) {
  // Text has to pass through the dataset's conversion to become bytes; other kinds are stored as
  // the bytes they hold.
  if (Value.Kind() == TVarKind::Text)
    SetAsString(Value.AsText());
  else
    SetAsBytes(Value.AsBytes());
}

void TBlobField::GetText(std::u16string& Text, bool DisplayText) const {
  // Showing gives only a marker, in capitals when there is a value and in small letters for null,
  // and doesn't read the content. The text for editing is the full content.
  if (DisplayText)
    Text = ShownText(!IsNull());
  else
    Text = AsString();
}

const char16_t* TBlobField::ShownText(bool HasValue) const {
  return HasValue ? u"(BLOB)" : u"(blob)";
}

TMemoField::TMemoField(TComponent* AOwner) : TBlobField(AOwner, ftMemo) {}
TMemoField::~TMemoField() = default;

Variant TMemoField::GetAsVariant() const {
  // A memo gives its value as text where other BLOBs give bytes. The inherited SetVarValue
  // recognises text, so a value read here can be assigned back.
  return Variant(AsString());
}

const char16_t* TMemoField::ShownText(bool HasValue) const {
  return HasValue ? u"(MEMO)" : u"(memo)";
}

TGraphicField::TGraphicField(TComponent* AOwner) : TBlobField(AOwner, ftGraphic) {}
TGraphicField::~TGraphicField() = default;

const char16_t* TGraphicField::ShownText(bool HasValue) const {
  return HasValue ? u"(GRAPHIC)" : u"(graphic)";
}

}  // namespace dataset
