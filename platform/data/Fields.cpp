// TField: what every field type shares (naming, the active record, null
// handling, code page conversion, the common error texts).
#include "Fields.h"

#include <cstring>

#include "DataSet.h"
#include "pdx/codec.h"
#include "pdx/text.h"

TField::TField(TDataSet* dataSet, int index, const pdx::FieldDesc& desc, TFieldType type)
    : TComponent(nullptr), dataSet_(dataSet), index_(index), desc_(desc), dataType_(type) {
  auto name = pdx::to_utf8(dataSet->CodePage(), desc.name);
  // A name that does not convert is kept as its raw bytes, so one bad name does not stop the field
  // from being created.
  fieldName_ = name ? *name : desc.name;
  displayLabel_ = fieldName_;
  required_ = desc.required;
  if (desc.type == pdx::FieldType::kAlpha || desc.type == pdx::FieldType::kBytes)
    size_ = desc.size;
  else if (desc.type == pdx::FieldType::kBcd)
    size_ = desc.decimals;
  else if (pdx::is_blob(desc.type))
    size_ = desc.size >= 10 ? desc.size - 10 : 0;
}

TField::~TField() = default;

bool TField::IsBlob() const { return pdx::is_blob(desc_.type); }

bool TField::CanModify() const { return !readOnly_ && dataSet_->CanModify(); }

// Null when there is no active record or its data ends before this field does; callers must test
// for it. The pointer leads into the dataset's buffer and is not a copy.
const uint8_t* TField::Data() const {
  const pdx::Record* rec = dataSet_->ActiveBuffer();
  if (rec == nullptr || rec->data.size() < desc_.offset + desc_.size) return nullptr;
  return rec->data.data() + desc_.offset;
}

bool TField::IsNull() const {
  const pdx::Record* rec = dataSet_->ActiveBuffer();
  if (rec == nullptr) return true;
  // A blob value assigned but not yet posted decides first, since assigning one does not update
  // the bytes tested below. An empty assigned value counts as null.
  if (IsBlob()) {
    auto it = rec->new_blobs.find(static_cast<size_t>(index_));
    if (it != rec->new_blobs.end()) return it->second.empty();
  }
  const uint8_t* p = Data();
  // All-zero bytes are the stored form of a blank field, the same form Clear writes.
  return p == nullptr || pdx::codec::all_zero(p, desc_.size);
}

uint8_t* TField::BeginWrite() { return dataSet_->FieldWriteBuffer(this); }

void TField::Changed() { dataSet_->FieldChanged(this); }

void TField::Clear() {
  uint8_t* p = BeginWrite();
  std::memset(p, 0, desc_.size);
  // A blob also needs an empty pending entry; without it IsNull and the blob's readers could still
  // find a value assigned earlier in this edit.
  if (IsBlob()) dataSet_->edit_.new_blobs[static_cast<size_t>(index_)] = {};
  Changed();
}

// Invalid text raises an error instead of being replaced or shortened, so a caller never works on
// altered text without knowing.
std::string TField::ToUtf8(const std::string& bytes) const {
  auto text = pdx::to_utf8(dataSet_->CodePage(), bytes);
  if (!text)
    throw EDatabaseError("Field '" + fieldName_ + "' holds text that is not valid in code page " +
                         std::to_string(dataSet_->CodePage()));
  return *text;
}

std::string TField::FromUtf8(const std::string& text) const {
  // Setters convert before they call BeginWrite, as TMemoField does through SetAsBytes, so a
  // failure here leaves the record unchanged.
  auto bytes = pdx::from_utf8(dataSet_->CodePage(), text);
  if (!bytes)
    throw EDatabaseError("'" + text + "' cannot be stored in field '" + fieldName_ +
                         "': code page " + std::to_string(dataSet_->CodePage()) +
                         " cannot hold one of its characters");
  return *bytes;
}

void TField::ConversionError(const char* typeName) const {
  throw EDatabaseError("Cannot access field '" + fieldName_ + "' as type " + typeName);
}

// Defaults for conversions a type does not support: each one throws, and descendants override
// those they can do. No return is needed because ConversionError is [[noreturn]].
std::string TField::AsString() const { ConversionError("String"); }
void TField::SetAsString(const std::string&) { ConversionError("String"); }
int32_t TField::AsInteger() const { ConversionError("Integer"); }
void TField::SetAsInteger(int32_t) { ConversionError("Integer"); }
double TField::AsFloat() const { ConversionError("Float"); }
void TField::SetAsFloat(double) { ConversionError("Float"); }
bool TField::AsBoolean() const { ConversionError("Boolean"); }
void TField::SetAsBoolean(bool) { ConversionError("Boolean"); }
TDateTime TField::AsDateTime() const { ConversionError("DateTime"); }
void TField::SetAsDateTime(TDateTime) { ConversionError("DateTime"); }

// Null is tested first so that a blank field shows as empty text and not as a converted value such
// as a zero or a date.
std::string TField::DisplayText() const { return IsNull() ? std::string() : AsString(); }
std::string TField::Text() const { return IsNull() ? std::string() : AsString(); }

void TField::SetText(const std::string& text) {
  // Only a truly empty text clears here. Text made of blanks goes to SetAsString, where the type
  // decides; date and bytes fields trim it and clear as well.
  if (text.empty())
    Clear();
  else
    SetAsString(text);
}
